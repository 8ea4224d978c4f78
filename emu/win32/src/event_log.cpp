// The Windows event log of the emulated platform: entries are kept in memory for
// tests and copied to standard error, where an operator running the emulated host
// sees them.

#include <cstdio>
#include <mutex>

#include "handles.h"
#include "kavro/emu/win32/win32_service.h"

namespace kavro::emu::win32 {

namespace {

// A source handle is the plain address of one of these, not a value from the handle table, so
// CloseHandle does not find it and DeregisterEventSource has to free it.
struct EventSource {
  std::string name;
};

struct EventLog {
  std::mutex mutex;
  std::vector<EventLogEntry> entries;
};

EventLog& event_log() {
  static EventLog log;
  return log;
}

}  // namespace

std::vector<EventLogEntry> event_log_entries() {
  auto& log = event_log();
  std::scoped_lock lock(log.mutex);
  return log.entries;
}

void clear_event_log() {
  auto& log = event_log();
  std::scoped_lock lock(log.mutex);
  log.entries.clear();
}

}  // namespace kavro::emu::win32

using namespace kavro::emu::win32;

// The caller owns the returned source until it passes it to DeregisterEventSource. The server
// argument is not used.
HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
  if (api_fault("RegisterEventSourceW")) return nullptr;
  if (!source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return new EventSource{to_utf8(std::u16string(source))};
}

BOOL ReportEventW(HANDLE source, WORD type, WORD category, DWORD event_id, PSID user, WORD num_strings,
                  DWORD data_size, LPCWSTR* strings, LPVOID raw_data) {
  if (api_fault("ReportEventW")) return FALSE;
  auto* event_source = static_cast<EventSource*>(source);
  if (!event_source) return fail_with(ERROR_INVALID_HANDLE);
  EventLogEntry entry{event_source->name, type, category, event_id, {}};
  // A null string is stored as an empty one, so the strings after it keep their index.
  for (WORD i = 0; i < num_strings; ++i) entry.strings.push_back(strings[i] ? to_utf8(strings[i]) : std::string());
  std::string text;
  for (const auto& s : entry.strings) text += " [" + s + "]";
  std::fprintf(stderr, "event log: %s type %u id 0x%08X%s\n", entry.source.c_str(), type, event_id, text.c_str());
  auto& log = event_log();
  // Taken for the append alone, after the line was printed; with several threads the order on
  // standard error can differ from the order in entries.
  std::scoped_lock lock(log.mutex);
  log.entries.push_back(std::move(entry));
  return TRUE;
}

// Null is refused; another value must come from RegisterEventSourceW and must not be used again
// afterwards, as the object is deleted.
BOOL DeregisterEventSource(HANDLE source) {
  if (!source) return fail_with(ERROR_INVALID_HANDLE);
  delete static_cast<EventSource*>(source);
  return TRUE;
}
