// vmr-local(1): the synopsis and the options come from vmr-local's usage text (what `vmr-local
// --help` prints); how to use the service, its files and its output are written here.
#include "local_man.h"

#include <sstream>
#include <vector>

#include "local/usage.h"
#include "roff.h"

namespace docgen {

namespace {

struct UsageOption {
  std::string tag;   // "--port N", "-h, --help"
  std::string text;  // the description, continuation lines joined
};

// "--port N" as "\fB\-\-port\fR \fIN\fR"; "-h, --help" as two bold names.
std::string tagRoff(const std::string& tag) {
  std::string out;
  std::istringstream words(tag);
  bool first = true;
  for (std::string w; words >> w; first = false) {
    if (!first) out += " ";
    bool name = w.starts_with("-");
    std::string comma;
    if (w.ends_with(",")) {
      comma = ",";
      w.pop_back();
    }
    out += (name ? "\\fB" : "\\fI") + roff(w) + "\\fR" + comma;
  }
  return out;
}

// "vmr-local [--port N] ...": the program in bold, option names in bold, values in italics.
std::string synopsisRoff(const std::string& synopsis) {
  std::istringstream words(synopsis);
  std::string out, w;
  words >> w;
  out = "\\fB" + roff(w) + "\\fR";
  while (words >> w) {
    std::string open, close;
    while (w.starts_with("[")) open += "[", w.erase(0, 1);
    while (w.ends_with("]")) close += "]", w.pop_back();
    out += " " + open + (w.starts_with("-") ? "\\fB" : "\\fI") + roff(w) + "\\fR" + close;
  }
  return out;
}

const char* const description = R"(.SH DESCRIPTION
.B vmr\-local
runs the deployment service on this machine, for trying
.BR vmr (1)
without an account and for tests.
It listens on 127.0.0.1 only, keeps stacks, deployments, secrets and tokens in an SQLite store in
its data folder, and plays deployments through in steps of \fB\-\-step\-ms\fR milliseconds.
Nothing is run or served for real: it answers the requests that \fBvmr\fR makes the way the
hosted service does.
.PP
On its first start it writes a personal token to \fIDIR\fR/personal\-token (readable by its owner
only) and prints, on standard error, the \fBvmr\ login\fR command that stores it for \fBvmr\fR.
The first line on standard output is \(lqlistening on http://127.0.0.1:\fIPORT\fR\(rq, so scripts
that pass \fB\-\-port 0\fR can read the port that was picked.
Each request is logged on standard error with a UTC time stamp, the method, the path, the status
and, for answers of 400 and above, the error code.
.PP
The port is taken before anything is written to the data folder; when it is in use, the
message says so and suggests \fB\-\-port 0\fR.
A data folder serves one \fBvmr\-local\fR at a time.
It stops on SIGINT (Ctrl+C) or SIGTERM.
)";

const char* const rest = R"(.SH EXAMPLES
In one terminal:
.PP
.RS 4
.EX
vmr\-local \-\-port 8787
.EE
.RE
.PP
In another, log in with the personal token (this replaces the login stored in your own
credentials file), create a stack and deploy a repository that has a manifest:
.PP
.RS 4
.EX
vmr login \-\-base\-url http://127.0.0.1:8787 < ~/.local/share/vmr\-local/personal\-token
vmr stack create shop
vmr deploy \-\-wait
.EE
.RE
.PP
A throwaway service for a script, on a free port:
.PP
.RS 4
.EX
vmr\-local \-\-port 0 \-\-data "$(mktemp \-d)/data" > service.out &
sed \-n \(aqs/^listening on //p\(aq service.out
.EE
.RE
.SH EXIT STATUS
.TP 6n
.B 0
Stopped by SIGINT or SIGTERM.
.TP 6n
.B 1
Could not start: the port is taken or not allowed, or the data folder cannot be used.
.TP 6n
.B 2
Bad command line.
.SH ENVIRONMENT
.TP
.B XDG_DATA_HOME
When set to an absolute path, the default data folder is \fI$XDG_DATA_HOME/vmr\-local\fR.
.TP
.B HOME
Otherwise the default data folder is \fI~/.local/share/vmr\-local\fR; \fB\-\-data\fR expands a
leading \fI~\fR with it.
.SH FILES
.TP
.I DIR/personal\-token
The personal token, mode 0600, written on the first start.
.TP
.I DIR/state.db
The SQLite store.
.SH SEE ALSO
.BR vmr (1),
.BR velmora.yaml (5)
)";

}  // namespace

std::expected<std::string, std::string> localManualPage() {
  std::istringstream usage(local::kUsage);
  std::string synopsis;
  std::vector<UsageOption> options;
  bool inOptions = false;
  bool inSynopsis = false;
  for (std::string line; std::getline(usage, line);) {
    if (line.starts_with("Usage: ")) {
      synopsis = line.substr(7);
      inSynopsis = true;
    } else if (inSynopsis && line.starts_with("  ")) {
      // A long synopsis goes on over indented lines.
      synopsis += " " + line.substr(line.find_first_not_of(' '));
    } else if (line == "Options:") {
      inSynopsis = false;
      inOptions = true;
    } else if (inOptions && line.empty()) {
      inOptions = false;
    } else if (inOptions && line.starts_with("  -")) {
      auto gap = line.find("  ", 2);
      if (gap == std::string::npos) return std::unexpected("vmr-local usage: option without text: " + line);
      auto text = line.find_first_not_of(' ', gap);
      options.push_back({line.substr(2, gap - 2), text == std::string::npos ? "" : line.substr(text)});
    } else if (inOptions && line.starts_with("    ") && !options.empty()) {
      options.back().text += " " + line.substr(line.find_first_not_of(' '));
    } else if (inOptions) {
      return std::unexpected("vmr-local usage: unexpected line in Options: " + line);
    }
  }
  if (synopsis.empty() || options.empty())
    return std::unexpected("vmr-local usage: no \"Usage:\" line or no \"Options:\" list");

  std::size_t widest = 0;
  for (const auto& o : options) widest = std::max(widest, o.tag.size());

  std::string out = pageHeader("vmr-local", 1, "User Commands", "vmr-local's usage text");
  out += ".SH NAME\nvmr\\-local \\- the Velmora Dorazi deployment service on this machine\n";
  out += ".SH SYNOPSIS\n" + synopsisRoff(synopsis) + "\n";
  out += description;
  out += ".SH OPTIONS\n";
  for (const auto& o : options) out += tagIndent(widest) + tagRoff(o.tag) + "\n" + roff(o.text) + "\n";
  out += rest;
  return out;
}

}  // namespace docgen
