// setupmedia: packs an installer for Setup. Writes <media>/_Setup.gz (a zlib
// stream of the installer) and <media>/Setup, a copy of the Setup program that
// carries the installer's SHA-256, so that Setup runs only what was packed.
//   setupmedia <Setup program> <installer program> <media folder>
#include "InstallerDigest.h"
#include "Sha256.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<char> ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Both helpers report through exceptions, which main prints before it returns 1.
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::filesystem::path& file, const void* data, size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

// Returns 2 for a wrong number of arguments, 1 when a step fails and 0 when both files are
// written.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: setupmedia <Setup program> <installer program> <media folder>\n");
    return 2;
  }
  try {
    const std::filesystem::path media = argv[3];
    std::filesystem::create_directories(media);
    std::vector<char> installer = ReadAll(argv[2]);
    // The bound is the largest size the packed data can have, so compress2 does not run out of
    // room. It then sets packedSize to the real length, and only that much of the buffer is
    // written.
    uLongf packedSize = compressBound(static_cast<uLong>(installer.size()));
    std::vector<Bytef> packed(packedSize);
    if (compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(installer.data()),
                  static_cast<uLong>(installer.size()), Z_BEST_COMPRESSION) != Z_OK) {
      throw std::runtime_error("cannot compress the installer");
    }
    WriteAll(media / "_Setup.gz", packed.data(), packedSize);

    trovix::setup::TSha256 sha;
    // Hashes the installer as it was before packing, since Setup hashes what it unpacks.
    sha.Add(installer.data(), installer.size());
    auto digest = sha.Finish();
    std::vector<char> setup = ReadAll(argv[1]);
    // The terminator is part of the record's marker field, so it is searched for too: 24
    // characters and a zero byte make 25, and the digest starts 25 bytes after the match.
    const std::string marker(TROVIX_INSTALLER_DIGEST_MARKER, sizeof TROVIX_INSTALLER_DIGEST_MARKER);
    auto found = std::search(setup.begin(), setup.end(), marker.begin(), marker.end());
    // With no match there is nowhere to put the digest, and with two there is no telling which one
    // Setup reads.
    if (found == setup.end() || std::search(found + 1, setup.end(), marker.begin(), marker.end()) != setup.end()) {
      throw std::runtime_error("Setup holds no single digest record");
    }
    // Overwrites 32 bytes in place, so the program keeps its size and nothing in it moves.
    std::memcpy(&*(found + static_cast<long>(marker.size())), digest.data(), digest.size());
    const auto setupFile = media / "Setup";
    WriteAll(setupFile, setup.data(), setup.size());
    // Mode 0755: a file made through a stream has no execute bits, and Setup must be able to
    // start.
    std::filesystem::permissions(setupFile, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_read |
                                                std::filesystem::perms::others_exec);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "setupmedia: %s\n", error.what());
    return 1;
  }
  return 0;
}
