/* Event log: event sources write entries that persist in the system root and
   are shared by every process; readers list them and format their texts
   through the message table of each entry's source. */
#ifndef TROVIX_PLATFORM_EVENTLOG_H
#define TROVIX_PLATFORM_EVENTLOG_H

#include <platform/wintypes.h>
#include <platform/winerror.h>

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

/* lpUNCServerName: NULL, "" or the local computer; other computers are not reachable (1722). */
TROVIX_PLATFORM_API HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
TROVIX_PLATFORM_API BOOL DeregisterEventSource(HANDLE hEventLog);
TROVIX_PLATFORM_API BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                                      WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData);

#ifdef __cplusplus
#include <platform/message.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace trovix::platform {

struct EventLogEntry {
  uint32_t recordNumber = 0;   // 1, 2, ... in the order entries were written
  uint32_t timeGenerated = 0;  // seconds since 1970-01-01 UTC
  uint32_t timeWritten = 0;
  uint32_t eventId = 0;
  uint16_t eventType = 0;
  uint16_t category = 0;
  uint32_t processId = 0;
  std::string source;
  std::string computer;
  std::vector<std::string> strings;
  std::vector<uint8_t> data;
};

// The file that holds a log ("Application").
std::filesystem::path EventLogFile(const std::string& log = "Application");

// Every entry of a log, oldest first: of a plain file only (no link or FIFO
// is followed or waited on), and of its newest 512 KiB, which is all the log
// writer keeps of a log. What is not a whole record is skipped.
std::vector<EventLogEntry> ReadEventLog(const std::string& log = "Application");

// Names a message table for a source in this process, for when the registry
// does not name the source's message file.
void RegisterEventSourceMessageTable(const std::string& source, const TrovixMessageTable* table);

// The message table of a source: the library named by the registry value
// EventMessageFile of the source (found by its file name among the system's
// libraries), else a table registered in this process; null when neither
// names one. No event's own fields ever name a file that is loaded: a source
// that is not a plain name (a path, a folder, a control character) has no
// table. Each source is looked up, and each file loaded, once a process.
const TrovixMessageTable* EventSourceMessageTable(const std::string& source, const std::string& log = "Application");

// The entry's description: its message formatted with its insert strings, or,
// when the source has no such message, a note that lists the strings.
std::string EventDescription(const EventLogEntry& entry, const TrovixMessageTable* table);

// An event's text as a terminal may show it: each byte of a control character
// written as "\x1b", so that no field moves the cursor, clears the screen or
// starts a line of its own. Control characters are C0 (below 0x20) and DEL,
// and C1 both as a byte of its own (0x80 to 0x9F outside a UTF-8 character)
// and in UTF-8 (C2 80 to C2 9F); other UTF-8 characters stay as they are.
std::string TerminalText(std::string_view text);

// Whether `text` holds a control character, as TerminalText counts them.
bool HasControlCharacter(std::string_view text);

// "Error", "Warning", "Information", "Success", "Audit Success", "Audit Failure".
const char* EventTypeName(uint16_t type);

}  // namespace trovix::platform
#endif

#endif
