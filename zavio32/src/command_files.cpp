/*
 * Downloads command files to a board and passes configuration text through parameter substitution.
 * The ZavConfig functions share one TConfig for the whole process, which holds the user values,
 * the default values and the redirect file. Each line goes through Substitute, which first
 * collects the defaults defined in the line's comment and then replaces the parameters; ZavConfigA
 * sends the outcome to the redirect file if one is open, otherwise to the handle. A download is
 * one TCCDownload object: its constructor checks the request before anything is sent, Run talks to
 * the board, and the destructor restores the board's options after a failure. Errors travel as
 * exceptions up to the exported functions, which then return 0.
 */
#include "command_files.h"

#include <zavio32.h>

#include <platform/kernel.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "text_io.h"
#include "zavio32_internal.h"

namespace zavio32 {
namespace {

const TClassRunTimeTypeInformation g_recordTConfigParams(typeid(TConfigParams), sizeof(TConfigParams),
                                                         "TConfigParams");
const TClassRunTimeTypeInformation g_recordTConfig(typeid(TConfig), sizeof(TConfig), "TConfig");

// 65534, the limit for both the file's length and the size requested for the command.
constexpr int32_t kCommandFileMax = 0xFFFE;
constexpr int32_t kCommandSizeMin = 1000;
constexpr int32_t kFlushTotalMs = 2000;

// How long the console must stay silent before a download takes the board's
// silence as consent: 50 ms, or TROVIX_DOWNLOAD_QUIET_MS (1 to 2000), for
// machines too slow or loaded to answer within it.
int32_t FlushQuietMs() {
  // The environment is read on the first call and the result kept, so later changes have no
  // effect. The whole text must be a number in range: "80" gives 80, while "80ms" and "0" give 50.
  static const int32_t ms = [] {
    if (const char* text = std::getenv("TROVIX_DOWNLOAD_QUIET_MS")) {
      char* end = nullptr;
      long value = std::strtol(text, &end, 10);
      if (end != text && *end == '\0' && value >= 1 && value <= kFlushTotalMs) return static_cast<int32_t>(value);
    }
    return int32_t{50};
  }();
  return ms;
}

// Blanks of the default definitions: space, tab, CR and LF.
const TCharSet& DefinitionBlanks() {
  static const TCharSet set = [] {
    TCharSet s = BlankSet();
    // Lines read by fgets still carry their line end, which must not become part of an unquoted
    // value.
    s.Add('\r');
    s.Add('\n');
    return s;
  }();
  return set;
}

// Reads the decimal id at the start of text; 0xE2000255 when it lies outside
// 1 to 100, also when its digits overflow 32 bits.
int IdRead(TString1023& text, int digits) {
  uint64_t id = 0;
  for (int i = 0; i < digits; ++i) {
    id = id * 10 + static_cast<uint64_t>(text.text[i] - '0');
    // Checked after each digit, so id stays far below the 64-bit limit however long the digit run
    // is.
    if (id > 0xFFFFFFFFu) throw TXZavIo(ZAV_E_PARAM_ID_INVALID);
  }
  text.Erase(0, digits);
  if (id < 1 || id > kParamCount) throw TXZavIo(ZAV_E_PARAM_ID_INVALID);
  return static_cast<int>(id);
}

// Counts the digits at the start: 2 for "12=5", 0 for "=5". Callers treat 0 as a missing id.
int DigitRun(const TStringConst& text) {
  int n = 0;
  while (n < text.Length() && DigitSet().Has(static_cast<unsigned char>(text.text[n]))) ++n;
  return n;
}

}  // namespace

const TClassRunTimeTypeInformation& TConfigParams::TypeRecord() const { return g_recordTConfigParams; }
const TClassRunTimeTypeInformation& TConfig::TypeRecord() const { return g_recordTConfig; }

// A null value empties the slot. The copy is made before the slot changes, so running out of
// memory leaves the old value in place. The id is not checked here; callers must pass 1 to
// kParamCount.
void TParamSet::Set(int id, const char* value) {
  std::unique_ptr<char[]> copy;
  if (value) {
    const size_t length = std::strlen(value);
    copy.reset(new (std::nothrow) char[length + 1]);
    if (!copy) throw TXZavIo(ZAV_E_PARAM_MEMORY);
    std::memcpy(copy.get(), value, length + 1);
  }
  slots_[id - 1] = std::move(copy);
}

void TParamSet::Clear() {
  for (auto& slot : slots_) slot.reset();
}

TConfig::~TConfig() { RedirectClose(); }

void TConfig::RedirectClose() {
  if (redirect) std::fclose(redirect);
  redirect = nullptr;
}

// Reads definitions such as ;%DEFAULT %1=5 %2="a b", which sets parameter 1 to 5 and parameter 2
// to a b. A line without the marker or the keyword is left alone.
void TConfig::DefaultsRead(const TStringConst& line) {
  const int start = line.Find(";%");
  if (start < 0) return;
  TString1023 rest(line.Substring(start + 2));
  rest.SkipSet(DefinitionBlanks());
  TStringConst keyword("DEFAULT");
  keyword.SetIgnoreCase(true);
  if (!rest.Consume(keyword)) return;
  for (;;) {
    rest.SkipSet(DefinitionBlanks());
    // The first text that does not begin with a percent sign ends the list, so an ordinary remark
    // may follow the definitions.
    if (!rest.Consume("%")) return;
    const int digits = DigitRun(rest);
    if (digits == 0) throw TXZavIo(ZAV_E_DEFAULT_NO_ID);
    const int id = IdRead(rest, digits);
    rest.SkipSet(DefinitionBlanks());
    if (!rest.Consume("=")) throw TXZavIo(ZAV_E_DEFAULT_NO_EQUALS);
    rest.SkipSet(DefinitionBlanks());
    TString1023 value;
    // Quotes allow blanks inside a value; without them the value ends at the first blank.
    if (rest.Consume("\"")) {
      const int end = rest.FindChar('"');
      if (end < 0) throw TXZavIo(ZAV_E_DEFAULT_NO_QUOTE);
      value.Assign(rest.Substring(0, end));
      rest.Erase(0, end + 1);
    } else {
      int end = 0;
      while (end < rest.Length() && !DefinitionBlanks().Has(static_cast<unsigned char>(rest.text[end]))) ++end;
      value.Assign(rest.Substring(0, end));
      rest.Erase(0, end);
    }
    // Stored at once, so definitions ahead of a faulty one on the same line remain in force.
    defaults.Set(id, value.CStr());
  }
}

// With parameter 1 as 100 and 2 as 7, "P%1=%2 ;go" becomes "P100=7 ;go". Everything from the first
// semicolon on is copied unchanged.
TString1023 TConfig::Substitute(const char* line) {
  const TStringConst raw(line);
  // Runs first so that a default defined in this line's comment already applies to the line
  // itself.
  DefaultsRead(raw);
  const int semicolon = raw.FindChar(';');
  TString1023 part(semicolon < 0 ? raw : raw.Substring(0, semicolon));
  const TStringConst comment = semicolon < 0 ? EmptyView() : raw.Substring(semicolon);
  TString1023 result;
  for (;;) {
    const int percent = part.FindChar('%');
    if (percent < 0) break;
    result.Append(part.Substring(0, percent));
    part.Erase(0, percent + 1);
    // A doubled percent sign yields a single literal one.
    if (part.Consume("%")) {
      result.Append('%');
      continue;
    }
    // The whole digit run is the id: %12 means parameter 12, not parameter 1 followed by a 2.
    const int digits = DigitRun(part);
    if (digits == 0) throw TXZavIo(ZAV_E_PARAM_NO_ID);
    const int id = IdRead(part, digits);
    // A user value wins over the default. An empty user string still counts as a value; the
    // default applies when the slot is null.
    const char* value = user.Get(id) ? user.Get(id) : defaults.Get(id);
    if (!value) throw TXZavIo(ZAV_E_PARAM_UNDEFINED);
    // Goes to the result and not back into part, so a percent sign inside a value is not expanded
    // again.
    result.Append(value);
  }
  result.Append(part);
  result.Append(comment);
  return result;
}

// Creates the shared object on first use. If the allocation fails, the pointer stays null and the
// next call tries again. The lock covers this creation, not later use of the object.
TConfig& ConfigObject() {
  static std::mutex lock;
  static TConfig* object = nullptr;
  std::lock_guard guard(lock);
  if (!object) object = new (std::nothrow) TConfig;
  if (!object) throw TXZavIo(ZAV_E_PARAM_MEMORY);
  return *object;
}

namespace {

// One download in progress: construction checks and prepares, the header and
// data are sent, destruction restores the board's command options.
class TCCDownload {
 public:
  explicit TCCDownload(TZavCommandDownloadA* record);
  virtual ~TCCDownload();
  // Not copyable, because the open file and the duty to restore the board's options belong to one
  // object.
  TCCDownload(const TCCDownload&) = delete;
  TCCDownload& operator=(const TCCDownload&) = delete;

  void Run();

 private:
  void RepliesCheck();

  TZavCommandDownloadA* record_;
  TFileStreamWrapDIO file_;
  int32_t fileLength_ = 0;
  int32_t size_ = 0;
  // True from the moment the options were saved until Run is about to restore them; it tells the
  // destructor whether a restore is still owed.
  bool optionsSaved_ = false;
  TZavResultCheck check_;
  TString11 name_;
};

TCCDownload::TCCDownload(TZavCommandDownloadA* record) : record_(record) {
  // Checked before the other fields are read, since a different size means a different record
  // layout.
  if (record->iStructSize != static_cast<int32_t>(sizeof(TZavCommandDownloadA)))
    throw TXZavIo(ZAV_E_STRUCT_SIZE);
  if (!record->pszFileName || !file_.Open(record->pszFileName, "rb")) throw TXZavIo(ZAV_E_COMMAND_FILE_OPEN);
  long length = -1;
  if (std::fseek(file_.stream, 0, SEEK_END) == 0) length = std::ftell(file_.stream);
  // A failed seek, an empty file and a file over the limit all end in the same error.
  if (length < 1 || length > kCommandFileMax || std::fseek(file_.stream, 0, SEEK_SET) != 0)
    throw TXZavIo(ZAV_E_COMMAND_FILE_LARGE);
  fileLength_ = static_cast<int32_t>(length);
  // Small, zero and negative sizes are raised to 1000; a size of 70000 is refused by the next
  // check.
  size_ = std::max(record->iSize, kCommandSizeMin);
  if (size_ > kCommandFileMax) throw TXZavIo(ZAV_E_COMMAND_SIZE_LARGE);
  if (record->pszCommandName) {
    name_.Assign(record->pszCommandName);
  } else {
    // The file's base name, without directory and extension.
    const TStringConst path(record->pszFileName);
    // Scans back to the last separator or drive colon, so "C:\bin\move.cmd" leaves "move.cmd" and
    // the loop below cuts it to "move".
    int start = path.Length();
    while (start > 0 && path.text[start - 1] != '\\' && path.text[start - 1] != '/' && path.text[start - 1] != ':')
      --start;
    TString1023 base(path.Substring(start));
    for (int dot = base.Length(); dot > 0; --dot) {
      // Cuts at the last dot alone. A name like ".cmd" becomes empty and is refused by the name
      // check below.
      if (base.text[dot - 1] == '.') {
        base.SetLength(static_cast<size_t>(dot - 1));
        break;
      }
    }
    name_.Assign(base);
  }
  // The length is tested first, so an empty name fails without its first character being looked
  // at.
  bool valid = name_.Length() > 0 && IdentStartSet().Has(static_cast<unsigned char>(name_.text[0]));
  for (int i = 0; valid && i < name_.Length(); ++i) valid = IdentSet().Has(static_cast<unsigned char>(name_.text[i]));
  if (!valid) throw TXZavIo(ZAV_E_COMMAND_NAME_INVALID);
}

TCCDownload::~TCCDownload() {
  // Only a failed download gets here with the options saved; its exception
  // stores its code again when it ends, so the restore's own failure is not
  // the one reported.
  if (optionsSaved_) ZavStringPutA(record_->hZav, "OPTIONS RESTORE\r");
  optionsSaved_ = false;
}

void TCCDownload::RepliesCheck() {
  // Without a reply handle the board cannot be heard, so its refusals go unnoticed here.
  if (!record_->hZavReply) return;
  int32_t discarded = 0;
  check_(ZavInputFlushEx(record_->hZavReply, kFlushTotalMs, FlushQuietMs(), &discarded) != 0);
  // Any reply at this point is the board refusing.
  if (discarded != 0) throw TXZavIo(ZAV_E_COMMAND_REJECTED);
}

void TCCDownload::Run() {
  HZAV hZav = record_->hZav;
  // The options are saved before they are changed, so that OPTIONS RESTORE can bring back the
  // earlier settings. Any command of the same name is erased before the new one arrives.
  check_(ZavStringFormatA(hZav,
                          "\r\r\rRESET\rOPTIONS SAVE\rOPTIONS SYSINECHO=OFF\rOPTIONS PROMPT=OFF, "
                          "TERMINAL=OFF\rERASE %s\r",
                          name_.CStr()) != 0);
  // Set once the whole sequence has been accepted; if sending it fails, the destructor sends no
  // restore.
  optionsSaved_ = true;
  if (record_->hZavReply) {
    // Asks for output on purpose: the line read below shows that the board is answering, and the
    // flush then empties the input. RepliesCheck depends on that, because it takes any later input
    // as a refusal.
    check_(ZavStringPutA(hZav, "\rOPTIONS ERRORQ=OFF\rDISPLAY ENUM\r") != 0);
    char line[1024];
    check_(ZavStringGetA(record_->hZavReply, sizeof line, line) != 0);
    check_(ZavInputFlushEx(record_->hZavReply, kFlushTotalMs, FlushQuietMs(), nullptr) != 0);
  }
  // Sizes are sent in hexadecimal: a size of 1000 and a file of 300 bytes give $3E8 and $12C.
  check_(ZavStringFormatA(hZav, "BDOWNLOAD %s $%X $%X $SYSIN\r", name_.CStr(), static_cast<unsigned>(size_),
                          static_cast<unsigned>(fileLength_)) != 0);
  // A refused header is noticed here, before any of the file's bytes are sent.
  RepliesCheck();
  TBufferOfChar data(static_cast<size_t>(fileLength_));
  if (!data.data) throw TXZavIo(ZAV_E_OUT_OF_MEMORY);
  // A short read is an error, since the header has already promised fileLength_ bytes.
  if (std::fread(data.data, 1, static_cast<size_t>(fileLength_), file_.stream) != static_cast<size_t>(fileLength_))
    throw TXZavIo(ZAV_E_COMMAND_FILE_READ);
  const int32_t written = ZavBufferPut(hZav, fileLength_, data.data);
  // A negative count is a failed call; a smaller count than asked is a partial transfer and gets
  // its own error.
  check_(written >= 0);
  if (written < fileLength_) throw TXZavIo(ZAV_E_COMMAND_DOWNLOAD);
  RepliesCheck();
  // On success the restore is part of the download: its failure is reported.
  optionsSaved_ = false;
  // The flag is already cleared, so if this fails the destructor does not send a second restore.
  check_(ZavStringPutA(hZav, "OPTIONS RESTORE\r") != 0);
}

}  // namespace
}  // namespace zavio32

using namespace zavio32;

ZAVAPI int32_t ZavCommandDownloadA(TZavCommandDownloadA* download) {
  // Tested ahead of the guarded part because the constructor reads the record straight away.
  if (!download) {
    ErrorSet(ZAV_E_INPUT_BUFFER_NULL);
    return 0;
  }
  return TextGuarded<int32_t>(0, [&] {
    TCCDownload running(download);
    running.Run();
    return 1;
  });
}

ZAVAPI int32_t ZavConfigA(HZAV handle, const char* fileName) {
  return TextGuarded<int32_t>(0, [&] {
    TConfig& config = ConfigObject();
    TFileStreamWrapDIO file;
    if (!fileName || !file.Open(fileName, "rt")) throw TXZavIo(ZAV_E_ZAVL_FILE_OPEN);
    TZavResultCheck check;
    char line[1024];
    while (std::fgets(line, sizeof line, file.stream)) {
      // The line end kept by fgets passes through the substitution, so the output keeps the line
      // structure of the file.
      TString1023 result = config.Substitute(line);
      if (config.redirect) {
        if (std::fputs(result.CStr(), config.redirect) < 0) throw TXZavIo(ZAV_E_REDIRECT_WRITE);
      } else {
        check(ZavLinePutA(handle, result.CStr()) != 0);
      }
    }
    // fgets returns null at the end of the file and on a read error alike; this tells them apart.
    // Lines already sent stay sent.
    if (std::ferror(file.stream)) throw TXZavIo(ZAV_E_ZAVL_FILE_READ);
    return 1;
  });
}

// Drops both sets of values but leaves an open redirect file as it is.
ZAVAPI int32_t ZavConfigParamsClear(void) {
  return TextGuarded<int32_t>(0, [] {
    TConfig& config = ConfigObject();
    config.defaults.Clear();
    config.user.Clear();
    return 1;
  });
}

ZAVAPI int32_t ZavConfigParamSetA(int32_t id, const char* value) {
  return TextGuarded<int32_t>(0, [&] {
    TConfig& config = ConfigObject();
    // Checked here because Set uses the id as an index without a test. A null value removes the
    // user value, so the default applies again.
    if (id < 1 || id > kParamCount) throw TXZavIo(ZAV_E_PARAM_ID_INVALID);
    config.user.Set(id, value);
    return 1;
  });
}

ZAVAPI int32_t ZavConfigRedirectA(const char* fileName) {
  return TextGuarded<int32_t>(0, [&] {
    TConfig& config = ConfigObject();
    // The earlier file is closed first, so when the new one cannot be opened, output goes to the
    // handle again. A null or empty name just ends the redirection.
    config.RedirectClose();
    if (!fileName || !*fileName) return 1;
    config.redirect = SystemFileOpen(fileName, "wb");
    if (!config.redirect) throw TXZavIo(ZAV_E_REDIRECT_OPEN);
    return 1;
  });
}

ZAVAPI int32_t ZavConfigSubstA(int32_t size, char* text) {
  if (!text) {
    ErrorSet(ZAV_E_STRING_NULL);
    return 0;
  }
  return TextGuarded<int32_t>(0, [&] {
    TString1023 result = ConfigObject().Substitute(text);
    // size is the capacity of text, which is overwritten in place. With zero or less the text
    // stays unchanged, yet the defaults it defines have still been stored.
    if (size > 0) result.CopyTo(text, static_cast<size_t>(size));
    return 1;
  });
}
