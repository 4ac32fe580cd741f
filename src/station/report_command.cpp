// qr7430-flash report: reads station records back, checks their chains and sums them up.

#include <cstdio>

#include "station/station_commands.h"
#include "session/options.h"
#include "session/received_text.h"
#include "platform/file_io.h"
#include "station/record_report.h"
#include "station/station_record.h"

namespace qr::station {

using namespace qr::session;
namespace {

// Repeats facts that are set elsewhere: the 1 MiB of kMostLineBytes, the options below and the
// exit codes of RunReport. A change to one of those needs a change here.
constexpr char kReportHelp[] =
    "Usage: qr7430-flash report [--csv] [--html FILE] RECORD...\n"
    "\n"
    "Reads the records that \"qr7430-flash station --record\" wrote. Each file's chain is checked:\n"
    "every line must be a JSON record (valid UTF-8, at most 1 MiB) whose whole-number seq follows\n"
    "the line before's and whose prev is the SHA-256 of the line before, so a line removed,\n"
    "changed or moved is found; every line that breaks it is named. A line cut off by a crash and\n"
    "marked by the station breaks nothing. A meter read already (a file given twice, a copy) is\n"
    "counted once. Then the meters are summed up: done and failed by port, station, operator and\n"
    "image SHA-256, failures by cause, the run time's median and 95th percentile, and meters per\n"
    "hour. The last line's SHA-256 is printed: kept elsewhere, it shows later that nothing was cut\n"
    "from the end.\n"
    "\n"
    "Options:\n"
    "  --csv        print one row per meter instead (comma-separated, a header row first), for a\n"
    "               spreadsheet or a factory system\n"
    "  --html FILE  also write one self-contained page: the chains, a timeline of the runs on each\n"
    "               port coloured by result, the failed meters with their reasons, and the tables\n"
    "               (not one of the records read)\n"
    "  -h, --help   this text\n"
    "\n"
    "Exit status: 0 when every chain is whole; 1 when one is broken or a file cannot be read;\n"
    "2 for a usage error.\n";

constexpr OptionDef kReportOptions[] = {{"--csv", nullptr, false}, {"--html", nullptr, true}};

// Stops at the first step that fails, so the reason printed belongs to that step. Close counts as
// part of the write, since an error may show only then. The message goes to stderr and stays out
// of a CSV on stdout.
bool WritePage(const std::string& path, const std::string& page) {
  OutputFile out;
  if (out.Create(path) && out.Write(page.data(), page.size()) && out.Close()) return true;
  std::fprintf(stderr, "Error: Cannot write %s: %s\n", ShowBytes(path).c_str(), out.Reason().c_str());
  return false;
}

}  // namespace

// Help is answered before the operands are looked at, so it needs no file.
int RunReport(const Args& args) {
  std::optional<ParsedArgs> parsed = ParseArgs("report", args, kReportOptions);
  if (!parsed) return kExitUsage;
  if (parsed->help) {
    std::fputs(kReportHelp, stdout);
    return kExitDone;
  }
  if (parsed->operands.empty()) return UsageError("report", "no record file to read.");

  // The page written over a record it reads would lose the record.
  if (parsed->Has("--html"))
    for (const std::string& path : parsed->operands)
      if (SameFile(parsed->Value("--html"), path))
        return UsageError("report", "--html " + ShowBytes(parsed->Value("--html")) + " is the record " + ShowBytes(path) +
                                        ": the page would be written over it.");
  // One set for all the files, so that a meter copied between them is found. A file that cannot be
  // read does not stop the others.
  RecordSet set;
  for (const std::string& path : parsed->operands) ReadRecordFile(path, set);
  // CSV goes to a file or a program as it is; the text shows every name as ReportText says.
  const std::string out = parsed->Has("--csv") ? ReportCsv(set) : ReportText(set);
  // Written by length, since a CSV field may hold a zero byte, at which fputs would stop.
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Flushed before the page is written, so that an error about it comes after the report.
  std::fflush(stdout);
  // Stays true when no page was asked for.
  bool written = true;
  if (parsed->Has("--html")) written = WritePage(parsed->Value("--html"), ReportHtml(set));
  // The page is written even when a chain is broken. Either a broken chain or an unwritten page
  // gives the failed status.
  return set.AllIntact() && written ? kExitDone : kExitFailed;
}

}  // namespace qr::station
