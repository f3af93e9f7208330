// The kept settings' file: written beside the registry database in the system
// root, so that it lives exactly as long as the machine state it belongs to.
#include "KeptSettings.h"

#include <platform/root.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Only the characters go into the file, not the terminator, which is why Load measures it with
// strlen.
constexpr char kMagic[] = "Trovix kept settings 1\n";
constexpr uint32_t kLimit = 64u << 20;  // no part of a registry copy is this large

// FNV-1a over the whole file before it: a torn or altered file is refused, never half restored.
uint64_t Checksum(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  return hash;
}

// Lowest byte first, whatever the host's byte order: 258 in four bytes becomes 2, 1, 0, 0.
void PutNumber(std::string& out, uint64_t number, size_t size) {
  for (size_t i = 0; i < size; ++i) out.push_back(static_cast<char>(number >> (8 * i)));
}

// A four-byte length goes before the bytes, so empty parts and parts with zero bytes in them read
// back unchanged through TReader::Take.
template <typename Bytes>
void PutBytes(std::string& out, const Bytes& bytes) {
  PutNumber(out, bytes.size(), 4);
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Reads numbers and parts in the order Save wrote them, never beyond end_. It keeps a reference to
// the bytes, so they must outlive it. After a failed read the position may already have moved past
// a length, so the caller has to stop there.
class TReader {
 public:
  TReader(const std::string& bytes, size_t end) : bytes_(bytes), end_(end) {}
  bool Number(uint64_t& number, size_t size) {
    // What is left is compared with the size, rather than a sum with the end, so a huge size
    // cannot overflow the test.
    if (end_ - at_ < size) return false;
    number = 0;
    for (size_t i = 0; i < size; ++i) number |= uint64_t(static_cast<unsigned char>(bytes_[at_ + i])) << (8 * i);
    at_ += size;
    return true;
  }
  template <typename Bytes>
  bool Take(Bytes& out) {
    uint64_t size = 0;
    if (!Number(size, 4) || size > kLimit || end_ - at_ < size) return false;
    const auto* first = reinterpret_cast<const typename Bytes::value_type*>(bytes_.data() + at_);
    out.assign(first, first + size);
    at_ += size;
    return true;
  }
  bool AtEnd() const { return at_ == end_; }
  // Does not check the range; Load tests the file's length before it skips anything.
  void Skip(size_t size) { at_ += size; }

 private:
  const std::string& bytes_;
  size_t end_;
  size_t at_ = 0;
};

// Syncing a file does not cover its name in the folder. A rename or removal lasts through a power
// loss only once the folder is synced too.
bool SyncFolder(const std::filesystem::path& folder) {
  int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return false;
  const bool synced = ::fsync(descriptor) == 0;
  ::close(descriptor);
  return synced;
}

// Reads errno, so it must be called before a close or unlink that could change it.
std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::filesystem::path TKeptSettings::File() { return trovix::platform::SystemRoot() / "installer-kept-settings"; }

bool TKeptSettings::Save(std::string& why) const {
  // The layout is the magic, the number of keys, then for each key its path, access list, number
  // of values and the values as name, type and data. Load reads the same order, so the two must
  // change together.
  std::string bytes(kMagic);
  PutNumber(bytes, keys_.size(), 4);
  for (const TKey& key : keys_) {
    PutBytes(bytes, key.path);
    PutBytes(bytes, key.access);
    PutNumber(bytes, key.values.size(), 4);
    for (const TValue& value : key.values) {
      PutBytes(bytes, value.name);
      PutNumber(bytes, value.type, 4);
      PutBytes(bytes, value.data);
    }
  }
  // The checksum is worked out before it is appended, so it covers all bytes but its own eight.
  PutNumber(bytes, Checksum(bytes), 8);

  // The staged file lies in the same folder, so the rename replaces the old copy in one step and a
  // reader finds either the old one or the new one.
  const std::filesystem::path file = File(), staged = file.string() + ".new";
  int descriptor = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0) {
    why = Reason(staged.c_str());
    return false;
  }
  ::fchmod(descriptor, 0600);  // a file another run left looser is narrowed
  size_t written = 0;
  while (written < bytes.size()) {
    // A write may take only part of the bytes; the loop goes on from where it stopped.
    ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    written += static_cast<size_t>(count);
  }
  const bool whole = written == bytes.size();
  // The contents must be on disk before the rename, or a power loss could leave the final name on
  // an unfinished file.
  if (!whole || ::fsync(descriptor) != 0) {
    why = whole ? Reason("syncing it") : Reason("writing it");
    ::close(descriptor);
    ::unlink(staged.c_str());
    return false;
  }
  ::close(descriptor);
  if (::rename(staged.c_str(), file.c_str()) != 0) {
    why = Reason(file.c_str());
    ::unlink(staged.c_str());
    return false;
  }
  // The new file is already in place here; false says only that its name may not last through a
  // power loss.
  if (!SyncFolder(file.parent_path())) {
    why = Reason("syncing the system root");
    return false;
  }
  return true;
}

bool TKeptSettings::Load(std::string& why) {
  // Cleared first, so that after a failed load the object is empty rather than holding an earlier
  // copy.
  keys_.clear();
  const std::filesystem::path file = File();
  int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (descriptor < 0) {
    why = Reason(file.c_str());
    return false;
  }
  struct stat info{};
  // The open descriptor is examined, not the path, so the file checked is the file read. The mask
  // covers writing by group and others: mode 0600 passes, 0664 does not.
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 022)) {
    ::close(descriptor);
    why = file.string() + " is not a file of this user that only he may write";
    return false;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    bytes.append(buffer, static_cast<size_t>(count));
  }
  ::close(descriptor);

  const size_t magic = std::strlen(kMagic);
  // Room for the key count and the checksum is required here, which keeps the subtraction and the
  // skips below within the file.
  if (bytes.size() < magic + 4 + 8 || bytes.compare(0, magic, kMagic) != 0) {
    why = file.string() + " is not a copy of kept settings";
    return false;
  }
  const size_t end = bytes.size() - 8;
  TReader trailer(bytes, bytes.size());
  trailer.Skip(end);
  uint64_t checksum = 0;
  if (!trailer.Number(checksum, 8) || checksum != Checksum(bytes.substr(0, end))) {
    why = file.string() + " is incomplete or damaged";
    return false;
  }
  TReader reader(bytes, end);
  reader.Skip(magic);
  uint64_t keyCount = 0;
  bool whole = reader.Number(keyCount, 4);
  std::vector<TKey> keys;
  for (uint64_t k = 0; whole && k < keyCount; ++k) {
    TKey key;
    uint64_t valueCount = 0;
    // Restore creates whatever path the copy holds, so a path outside the two trees makes the
    // whole file refused.
    whole = reader.Take(key.path) && InKeptTrees(key.path) && reader.Take(key.access) && reader.Number(valueCount, 4);
    for (uint64_t v = 0; whole && v < valueCount; ++v) {
      TValue value;
      uint64_t type = 0;
      whole = reader.Take(value.name) && reader.Number(type, 4) && reader.Take(value.data);
      value.type = static_cast<DWORD>(type);
      key.values.push_back(std::move(value));
    }
    keys.push_back(std::move(key));
  }
  // Bytes left between the last key and the checksum also count as damage.
  if (!whole || !reader.AtEnd()) {
    why = file.string() + " is damaged";
    return false;
  }
  keys_ = std::move(keys);
  return true;
}

void TKeptSettings::Discard() {
  const std::filesystem::path file = File();
  // When there was no file to remove, the folder has not changed and needs no sync.
  if (::unlink(file.c_str()) == 0) SyncFolder(file.parent_path());
}
