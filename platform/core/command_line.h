// Windows command lines: one string that the started program splits into argv.
#pragma once

#include <string>
#include <vector>

namespace trovix::platform::core {

// Splits by the rules of the Windows C run time: the program name ends at the
// closing quote or the first blank; in other arguments 2n backslashes before a
// quote give n backslashes and toggle quoting, 2n+1 give n and a literal quote,
// and "" inside quotes gives a literal quote.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Quotes one argument so that SplitCommandLine gives it back unchanged.
std::string QuoteArgument(const std::string& argument);

}  // namespace trovix::platform::core
