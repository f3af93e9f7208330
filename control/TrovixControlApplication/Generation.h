// The names and texts by which the control application built for the previous generation of the
// server (program Vtlulonp, service UlonS) differs from the current one. The build switch
// TROVIX_PREVIOUS_GENERATION selects them; code that behaves differently tests kPreviousGeneration.
#pragma once

namespace Generation {

#ifdef TROVIX_PREVIOUS_GENERATION
inline constexpr bool kPreviousGeneration = true;
inline constexpr const char* kServiceName = "UlonS";
inline constexpr const char* kHelpDocument = "vtlulon.pdf";
inline constexpr const char* kMappingAccessors = "32-bit applications";
#else
inline constexpr bool kPreviousGeneration = false;
inline constexpr const char* kServiceName = "TrovixService";
inline constexpr const char* kHelpDocument = "TrovixControl.pdf";
inline constexpr const char* kMappingAccessors = "Trovix applications";
#endif

}  // namespace Generation
