// The digest of the packed installer that the media build writes into Setup:
// a record that starts with a marker, then the installer's SHA-256. An unset
// record (all zero) lets nothing run.
#pragma once

#include <cstdint>

#define TROVIX_INSTALLER_DIGEST_MARKER "TrovixInstallerDigest=1:"

namespace trovix::setup {

struct TInstallerDigestRecord {
  char marker[sizeof TROVIX_INSTALLER_DIGEST_MARKER];
  uint8_t digest[32];
};
static_assert(sizeof(TInstallerDigestRecord) == 25 + 32);

}  // namespace trovix::setup
