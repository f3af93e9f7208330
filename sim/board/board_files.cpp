#include "board_files.h"

#include "pci_id_block.h"
#include "usb_id_block.h"

#include <ZavBootWord.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trovix::sim {

namespace {

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

}  // namespace

std::vector<uint8_t> BuildMainImage(const ImageSpec& spec) {
  image::MainHeader header;
  std::snprintf(header.name, sizeof header.name, "%s", spec.systemName.c_str());
  header.version = spec.version;
  header.capabilities = spec.capabilities;
  header.memoryTotal = spec.memoryTotal;
  header.interfaces = spec.interfaces;
  header.libraryOffset = sizeof header;
  header.librarySize = static_cast<uint32_t>(spec.library.size());
  std::snprintf(header.libraryName, sizeof header.libraryName, "%s", spec.libraryName.c_str());
  std::vector<uint8_t> main(sizeof header + spec.library.size());
  std::memcpy(main.data(), &header, sizeof header);
  if (!spec.library.empty()) std::memcpy(main.data() + sizeof header, spec.library.data(), spec.library.size());
  if (main.size() % 2) main.push_back(0);
  uint16_t word = image::ChecksumWord(main.data(), main.size());
  main.push_back(static_cast<uint8_t>(word));
  main.push_back(static_cast<uint8_t>(word >> 8));
  return main;
}

std::vector<uint8_t> BuildImageFile(const ImageSpec& spec) {
  std::vector<uint8_t> main = BuildMainImage(spec);
  if (spec.fault == ImageFault::Checksum) main[sizeof(image::MainHeader) / 2] ^= 0x5A;
  uint32_t bootSize = spec.fault == ImageFault::BigBoot ? 1024 : std::max<uint32_t>(spec.bootSize, 16);
  std::vector<uint8_t> boot(bootSize, 0x90);  // the rest of the block: filler
  image::BootBlock block;
  block.magic = spec.fault == ImageFault::SilentBoot ? 0x0BADB007 : image::kBootMagic;
  block.loadAddress = spec.loadAddress;
  block.size = static_cast<uint32_t>(main.size());
  std::memcpy(boot.data(), &block, sizeof block);

  std::vector<ImageModel> models = spec.models;
  if (spec.fault == ImageFault::NoEntry) {
    models = {{"NOBOARD", 0x7E1F}};
  }
  size_t blocks = models.size() / image::kEntriesPerBlock + 1;  // room for the ending zero entry
  size_t imageOffset = image::kDirectoryOffset + blocks * image::kBlockSize;
  std::vector<uint8_t> file(imageOffset, 0);
  std::memcpy(file.data(), image::kSignature, image::kSignatureSize);
  if (spec.fault == ImageFault::Signature) file[0] = 'z';
  const char line[] = "Simulated Zav board system image";
  std::memcpy(file.data() + image::kSignatureSize, line, sizeof line);
  for (size_t i = 0; i < models.size(); ++i) {
    image::DirectoryEntry entry;
    entry.idBits = models[i].idBits;
    entry.imageOffset = static_cast<uint32_t>(imageOffset);
    entry.bootSize = bootSize;
    entry.mainOffset = static_cast<uint32_t>(imageOffset + bootSize);
    entry.mainSize = spec.fault == ImageFault::EmptyMain ? 0 : static_cast<uint32_t>(main.size());
    if (spec.fault == ImageFault::Truncated) entry.mainSize += 4096;
    std::snprintf(entry.modelName, sizeof entry.modelName, "%s", models[i].name.c_str());
    std::memcpy(file.data() + image::kDirectoryOffset + i * image::kEntrySize, &entry, sizeof entry);
  }
  file.insert(file.end(), boot.begin(), boot.end());
  file.insert(file.end(), main.begin(), main.end());
  if (spec.fault == ImageFault::Short) file.resize(200);
  return file;
}

bool IsUsbBridge(uint16_t bridge) { return bridge == 0x2282 || bridge == 0x3380; }

size_t EepromModelMax(uint16_t bridge) { return IsUsbBridge(bridge) ? 23 : 28; }

namespace {

// A USB bridge's EEPROM: erased but for the identification block at 0xF800.
std::vector<uint8_t> BuildUsbEeprom(const EepromSpec& spec) {
  std::vector<uint8_t> bytes(kUsbEepromSize, 0xFF);
  if (spec.fault == EepromFault::Blank) return bytes;
  std::string code = spec.model.substr(0, 23);
  std::string model = UsbModelOfCode(code);
  // Both texts fill their 24 bytes without a NUL.
  if (spec.fault == EepromFault::LongModel) code = model = (spec.model + std::string(24, 'Z')).substr(0, 24);
  UsbIdBlockWrite(&bytes, spec.code, static_cast<uint8_t>(spec.busKind < 0 ? 3 : spec.busKind),
                  std::to_string(spec.serial), code, model);
  if (spec.fault == EepromFault::Oversize) bytes.resize(bytes.size() * 2, 0xFF);
  return bytes;
}

}  // namespace

std::vector<uint8_t> BuildEeprom(const EepromSpec& spec) {
  if (IsUsbBridge(spec.bridge)) return BuildUsbEeprom(spec);
  bool is9080 = spec.bridge == 0x9080;
  std::vector<uint8_t> bytes(is9080 ? 128 : 256, 0xFF);
  if (spec.fault == EepromFault::Blank) return bytes;
  if (!is9080) Put32(bytes, 0x58, spec.resetAddress);
  std::string model = spec.model.substr(0, kPciModelMax);
  if (spec.fault == EepromFault::LongModel) model = (spec.model + std::string(kPciModelMax, 'Z')).substr(0, kPciModelMax);
  PciIdBlockWrite(bytes.data(), is9080, spec.serial, spec.code, static_cast<uint8_t>(spec.busKind < 0 ? 2 : spec.busKind),
                  model);
  if (spec.fault == EepromFault::Oversize) bytes.resize(bytes.size() * 2, 0xFF);
  return bytes;
}

bool ParseNumber(const char* text, uint32_t limit, uint32_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 0);
  if (!*text || *end || errno || value > limit) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Images and EEPROMs are their maker's alone, whatever the umask: a user who
  // may open one can hold locks on it that keep the service from reading it.
  // Written beside the file and put in its place, so an open of an earlier,
  // looser file keeps only that one.
  const std::string temporary = path + ".new" + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool written = ::fchmod(fd, 0600) == 0;
  for (size_t done = 0; written && done < bytes.size();) {
    const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    written = count > 0;
    if (written) done += static_cast<size_t>(count);
  }
  written = ::close(fd) == 0 && written && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!written) ::unlink(temporary.c_str());
  return written;
}

bool ImageFaultByName(const std::string& name, ImageFault* fault) {
  static const std::pair<const char*, ImageFault> kNames[] = {
      {"none", ImageFault::None},           {"signature", ImageFault::Signature},
      {"short", ImageFault::Short},         {"no-entry", ImageFault::NoEntry},
      {"empty-main", ImageFault::EmptyMain}, {"checksum", ImageFault::Checksum},
      {"big-boot", ImageFault::BigBoot},    {"silent-boot", ImageFault::SilentBoot},
      {"truncated", ImageFault::Truncated}};
  for (const auto& [text, value] : kNames) {
    if (name == text) {
      *fault = value;
      return true;
    }
  }
  return false;
}

bool EepromFaultByName(const std::string& name, EepromFault* fault) {
  static const std::pair<const char*, EepromFault> kNames[] = {{"none", EepromFault::None},
                                                                {"blank", EepromFault::Blank},
                                                                {"long-model", EepromFault::LongModel},
                                                                {"oversize", EepromFault::Oversize}};
  for (const auto& [text, value] : kNames) {
    if (name == text) {
      *fault = value;
      return true;
    }
  }
  return false;
}

}  // namespace trovix::sim
