/*
 * Turns a main image in memory into a running system. The folder with the library is removed on
 * success and on failure alike, so the system has to be done with the file by the time its
 * constructor returns.
 */
#include "board_system.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace trovix::sim {

std::unique_ptr<zavl::Zavl> StartSystem(const uint8_t* main, const image::MainHeader& header) {
  char folder[] = "/tmp/zavboard-XXXXXX";
  if (!::mkdtemp(folder)) throw zavl::ZavlError("no folder for the guest library");
  std::filesystem::path dir = folder;
  std::unique_ptr<zavl::Zavl> system;
  try {
    std::ofstream out(dir / header.libraryName, std::ios::binary);
    out.write(reinterpret_cast<const char*>(main + header.libraryOffset), header.librarySize);
    // Closing flushes the file before the system opens it.
    out.close();
    std::string name = header.name;
    // "ZAVL2000-1.0" gives Zavl2000; a name without that prefix counts as Zavl3000.
    auto generation = name.rfind("ZAVL2000-", 0) == 0 ? zavl::ZavlGeneration::Zavl2000 : zavl::ZavlGeneration::Zavl3000;
    if (zavl::GenerationOfLibrary(header.libraryName) != generation)
      throw zavl::ZavlError("the image's guest library is not of its generation");
    zavl::ZavlOptions options;
    options.generation = generation;
    options.libraryDir = dir.string();
    system = std::make_unique<zavl::Zavl>(options);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    throw;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return system;
}

}  // namespace trovix::sim
