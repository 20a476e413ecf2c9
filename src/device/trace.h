// The trace: a log file written only while it exists, and console lines (progress lines and error
// tips) on standard output or standard error when QVSKF_CONSOLE asks for them (off otherwise).
//
// Line formats are fixed: every log line starts "dd/mm hh:mm:ss pid=P,tid=T, "; dumps are
// "<label>: <hex>"; exports write a start banner, then an end banner on success or an error tip
// (with the source line of the check that failed) on failure.
#ifndef QVSKF_DEVICE_TRACE_H
#define QVSKF_DEVICE_TRACE_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "skf.h"

namespace qvskf {

// A run of bytes of a dump written as zeros: a secret that travels in the clear inside a command.
struct DumpMask {
  std::size_t offset;
  std::size_t length;
};

// Appends one time-stamped line to the log file when the file exists; otherwise does nothing.
// The thread's last-error value is the same afterwards as before.
void WriteLogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes "<label>: <two upper-case hex digits per byte>" with the masked runs as "00" pairs.
// With tracing off nothing is formatted.
void HexDumpLog(const char* label, const std::uint8_t* bytes, std::size_t length,
                std::span<const DumpMask> masks = {});

// Prints "[LOGD]:<line>:<operation>" followed by the formatted message on the console stream
// (nothing while the console lines are off).
void Progress(int line, const char* operation, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes the error tip of a failed operation: "<name>:line:CODE" to the log file and
// "===[Error Tips]:<name>:  line:  CODE===" on the console stream (while the console lines are on).
void ErrorTip(const char* name, int line, ULONG code);

// The banners and error tip of one export. The constructor writes the start banner. The log file
// is tested once, when the export starts: every line the export writes on this thread (banners,
// dumps, tips) goes to the log if the file was there then, and nothing is formatted if it was not.
class ExportTrace {
 public:
  explicit ExportTrace(const char* name);
  ~ExportTrace();
  ExportTrace(const ExportTrace&) = delete;
  ExportTrace& operator=(const ExportTrace&) = delete;

  // Writes the end banner and returns SAR_OK.
  [[nodiscard]] ULONG Ok() const;
  // Writes the error tip for a failure found by the check at `line` and returns `code`.
  [[nodiscard]] ULONG Fail(ULONG code, int line) const;
  // Ok() for SAR_OK, Fail() otherwise.
  [[nodiscard]] ULONG Finish(ULONG code, int line) const { return code == SAR_OK ? Ok() : Fail(code, line); }
  // Returns `code` with neither end banner nor error tip (the few paths that write none).
  [[nodiscard]] ULONG Quiet(ULONG code) const { return code; }

  [[nodiscard]] const char* name() const { return name_; }

 private:
  const char* name_;
  int outer_;  // the tracing state of the export this one runs inside, if any
};

// The banners alone, for internal routines that write them (the reset routine).
void StartBanner(const char* name);
void EndBanner(const char* name);

}  // namespace qvskf

#endif  // QVSKF_DEVICE_TRACE_H
