// vmr-local(1): the synopsis and the options come from vmr-local's usage text (what `vmr-local
// --help` prints); how to use the service, its files and its output are written here.
#include "local_man.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "local/usage.h"
#include "roff.h"

namespace docgen {

namespace {

// One entry of the "Options:" list. localManualPage cuts the tag out of the usage line without its
// indent and keeps both strings as plain text; roff markup is added only when the page is put
// together, so the tag's length can still serve as its width.
struct UsageOption {
  std::string tag;   // "--port N", "-h, --help"
  std::string text;  // the description, continuation lines joined
};

// "--port N" as "\fB\-\-port\fR \fIN\fR"; "-h, --help" as two bold names.
std::string tagRoff(const std::string& tag) {
  // The tag is handled word by word, and each word closes its own font with \fR. The spaces and
  // commas between words therefore stay in roman, and a run of blanks in the tag becomes one
  // space.
  std::string out;
  std::istringstream words(tag);
  bool first = true;
  for (std::string w; words >> w; first = false) {
    if (!first) out += " ";
    // A leading hyphen is the only thing that marks an option name. Any other word counts as a
    // value and is set in italics.
    bool name = w.starts_with("-");
    std::string comma;
    // The comma is taken off before the word is escaped and put back after \fR, so "-h," is
    // written as "\fB\-h\fR," with the comma outside the bold.
    if (w.ends_with(",")) {
      comma = ",";
      w.pop_back();
    }
    out += (name ? "\\fB" : "\\fI") + roff(w) + "\\fR" + comma;
  }
  return out;
}

// "vmr-local [--port N] ...": the program, command words and option names in bold, values in
// italics.
std::string synopsisRoff(const std::string& synopsis) {
  std::istringstream words(synopsis);
  std::string out, w;
  // The program name is read ahead of the loop because the loop's test would set it in italics:
  // "vmr-local" neither starts with a hyphen nor consists of lower-case letters alone.
  words >> w;
  out = "\\fB" + roff(w) + "\\fR";
  while (words >> w) {
    // Brackets are peeled off both ends of a word first, since "[--port" would otherwise not be
    // seen to start with a hyphen. The loops take several in a row, as nested optional parts need.
    std::string open, close;
    while (w.starts_with("[")) open += "[", w.erase(0, 1);
    while (w.ends_with("]")) close += "]", w.pop_back();
    // Option names and command words in bold, values (N, DIR) in italics.
    bool literal = w.starts_with("-") || std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    // The brackets go back outside the font change: "[--port N]" arrives as the words "[--port"
    // and "N]" and leaves as "[\fB\-\-port\fR \fIN\fR]". A word with a capital, digit or
    // punctuation and no leading hyphen is taken for a value.
    out += " " + open + (literal ? "\\fB" : "\\fI") + roff(w) + "\\fR" + close;
  }
  return out;
}

// Finished roff, appended as it stands and never passed through roff(), so hyphens and quotation
// marks in new text must be escaped by hand. Requests such as .PP work only at the start of a
// line, and the final line break is needed because ".SH OPTIONS" is appended right after it.
const char* const description = R"(.SH DESCRIPTION
.B vmr\-local
runs the deployment service on this machine, for trying
.BR vmr (1)
without an account, for developing workers and for tests.
It listens on 127.0.0.1 only, keeps stacks, deployments, secrets and tokens in an SQLite store in
its data folder, and plays deployments through in steps of \fB\-\-step\-ms\fR milliseconds,
answering the requests that \fBvmr\fR makes the way the hosted service does.
.PP
It also runs what it deploys: every worker that an environment runs now runs in a Node.js process
of its own (the Node.js 26 engine installed with it, or that of \fB\-\-engine\fR), inside the
bubblewrap sandbox, and answers HTTP on the apps port, under
\fIWORKER\fR.\fIENVIRONMENT\fR.\fISTACK\fR.localhost and under its hostname routes, with its
variables, secrets and bindings; schedule, interval, queue and bucket triggers fire.
A worker's \fBmain\fR file is an ES module whose default export has the handlers its routes and
triggers call (\fBexport default { fetch(request, env, ctx) { ... } }\fR).
A deployment succeeds only once each worker it creates or changes has loaded; one that cannot
start (a syntax error, CommonJS, TypeScript that was not compiled, an error thrown while it is
imported) fails the deployment with an event that names the worker, the file as the repository
names it, its line and column and, where one applies, a hint, and the environment keeps serving
what it ran before.
Stack traces name the repository's file too.
When a deployment makes a worker live, the log prints its URLs; what workers write is printed on
standard error as \(lq[\fISTACK\fR/\fIENVIRONMENT\fR/\fIWORKER\fR] \fItext\fR\(rq.
The whole runtime contract (handlers, bindings, triggers, limits) is in
\fI/usr/local/share/doc/vmr/local\-runtime.md\fR (\fIshare/doc/vmr\fR below the prefix
\fBvmr\fR was installed to; docs/local\-runtime.md of the source).
.PP
On its first start it writes a personal token to \fIDIR\fR/personal\-token (readable by its owner
only) and prints, on standard error, the \fBvmr\ login\fR command that stores it for \fBvmr\fR.
The first line on standard output is \(lqlistening on http://127.0.0.1:\fIPORT\fR\(rq and the
second \(lqworkers on http://127.0.0.1:\fIPORT\fR\(rq, so scripts that pass \fB\-\-port 0\fR
and \fB\-\-apps\-port 0\fR can read the ports that were picked.
The third, \(lqconsole on http://127.0.0.1:\fIPORT\fR/?code=\fICODE\fR\(rq, is the address that
signs a browser in, once, to the read\-only web console of everything the service knows
(\fIshare/doc/vmr/console.md\fR below the installation prefix).
Each request to the API is logged on standard error with a UTC time stamp, the method, the path,
the status and, for answers of 400 and above, the error code.
.PP
Both ports are taken before anything is written to the data folder; when one is in use, the
message says so and suggests \fB\-\-port 0\fR or \fB\-\-apps\-port 0\fR.
A data folder serves one \fBvmr\-local\fR at a time.
It stops on SIGINT (Ctrl+C) or SIGTERM, and its workers with it.
)";

// Also finished roff, placed after the options. A closing parenthesis directly followed by a
// double quote would end this raw string; the mktemp example avoids that because "/data" stands
// between the two. In the sed example \(aq prints a straight apostrophe, so the command can be
// copied into a shell.
const char* const rest = R"(.SH DEVELOPMENT LOOP
.B vmr\-local dev
[\fIDIR\fR] runs the service for the project in \fIDIR\fR (default: the current folder, which
holds velmora.yaml) and deploys its working tree on every save:
.IP \(bu 2
The service keeps its data in a folder of its own,
\fI$XDG_DATA_HOME/vmr\-local\-dev/NAME\-HASH\fR, one per project folder, unless \fB\-\-data\fR
names one.
\fB\-\-port\fR and \fB\-\-apps\-port\fR are as above, but when a default port is in use (by a
plain \fBvmr\-local\fR, most often) \fBdev\fR takes a free one instead and says which, with the
\fBvmr\ login\fR command that reaches it; a port given on the command line is kept.
\fBvmr\fR's own credentials are never read or written.
.IP \(bu 2
The manifest's stack is created when the service does not have it, and the working tree is
deployed to the environment of \fB\-\-env\fR (default production) through the same checks,
events and load check as \fBvmr deploy\fR, uncommitted changes included: the commit is then
recorded with \(lq+dirty\(rq after it.
.IP \(bu 2
The manifest and each worker's file are watched; a save deploys again within a fraction of a
second.
.IP \(bu 2
Standard output tells where each worker answers once it is live, and each line a worker writes,
led by its name (\(lqapi | \fItext\fR\(rq; the name in colour on a terminal).
A save that does not load is shown as \fIFILE\fR:\fILINE\fR:\fICOLUMN\fR with the reason,
and the previous version keeps serving.
.IP \(bu 2
Ctrl+C stops the workers and the service.
.SH EXAMPLES
In one terminal:
.PP
.RS 4
.EX
vmr\-local \-\-port 8787
.EE
.RE
.PP
In another, log in with the personal token (this replaces the login stored in your own
credentials file), create a stack and deploy a repository that has a manifest, then call its
worker:
.PP
.RS 4
.EX
vmr login \-\-base\-url http://127.0.0.1:8787 < ~/.local/share/vmr\-local/personal\-token
vmr stack create shop
vmr deploy \-\-wait
curl http://api.production.shop.localhost:8788/
.EE
.RE
.PP
Work on a project with a new deployment on every save:
.PP
.RS 4
.EX
cd shop
vmr\-local dev
.EE
.RE
.PP
A throwaway service for a script, on free ports:
.PP
.RS 4
.EX
vmr\-local \-\-port 0 \-\-apps\-port 0 \-\-data "$(mktemp \-d)/data" > service.out &
sed \-n \(aqs/^listening on //p\(aq service.out
.EE
.RE
.SH EXIT STATUS
.TP 6n
.B 0
Stopped by SIGINT or SIGTERM.
.TP 6n
.B 1
Could not start: a port is taken or not allowed, the data folder cannot be used, or Node.js's
worker harness is missing.
.TP 6n
.B 2
Bad command line.
.SH ENVIRONMENT
.TP
.B XDG_DATA_HOME
When set to an absolute path, the default data folder is \fI$XDG_DATA_HOME/vmr\-local\fR, and
that of \fBvmr\-local dev\fR is under \fI$XDG_DATA_HOME/vmr\-local\-dev\fR.
.TP
.B HOME
Otherwise the default data folder is \fI~/.local/share/vmr\-local\fR; \fB\-\-data\fR expands a
leading \fI~\fR with it.
.TP
.B VMR_LOCAL_ENGINE
The Node.js binary that runs workers when \fB\-\-engine\fR is not given.
.TP
.B PATH
Where \fBbwrap\fR (the sandbox) is found. Workers start with an empty environment.
.SH FILES
.TP
.I DIR/personal\-token
The personal token, mode 0600, written on the first start.
.TP
.I DIR/state.db
The SQLite store.
.TP
.I DIR/secrets.key
The 32\-byte key that seals secret values (AES\-256\-GCM), mode 0600, made on the first start.
.TP
.I DIR/runtime/workers/
One folder per running worker version, holding its module; cleared at start.
.TP
.I DIR/runtime/checks/
A folder for each worker being loaded before its deployment goes on; removed after the load.
.TP
.I DIR/runtime/data/
The kv, database and queue files of each environment's resources, kept until the resource or
its environment is destroyed.
.TP
.I share/vmr\-local/harness.mjs
Beside the binary (or under \fI../share\fR when installed): the program each worker's Node.js
process runs.
.TP
.I /usr/local/share/doc/vmr/
The documentation (below the prefix \fBvmr\fR was installed to): \fIlocal\-runtime.md\fR, the
runtime contract; \fIconsole.md\fR, the web console; \fImanifest.md\fR, the manifest; and
\fIREADME.md\fR, the first steps.
.SH SEE ALSO
.BR vmr (1),
.BR velmora.yaml (5)
)";

}  // namespace

// Reads the usage text line by line with two flags that say which part the line belongs to,
// collects the command forms and options, and only then writes the page. The order of the branches
// matters, because several of them accept indented lines. A usage text that does not fit the
// expected layout gives an error instead of a page with gaps.
std::expected<std::string, std::string> localManualPage() {
  std::istringstream usage(local::kUsage);
  std::vector<std::string> synopses;  // one per form of the command line
  std::vector<UsageOption> options;
  bool inOptions = false;
  bool inSynopsis = false;
  for (std::string line; std::getline(usage, line);) {
    const auto text = line.find_first_not_of(' ');
    if (line.starts_with("Usage: ")) {
      synopses.push_back(line.substr(7));
      inSynopsis = true;
    } else if (inSynopsis && text != std::string::npos && text > 0 &&
               line.compare(text, 10, "vmr-local ") == 0) {
      // Tested before the continuation branch, which would otherwise join an indented second form
      // to the first. The indent is required: a line with "vmr-local " at column 0 is ordinary
      // prose and ends the synopsis.
      synopses.push_back(line.substr(text));
    } else if (inSynopsis && line.starts_with("  ")) {
      // A long form goes on over indented lines.
      synopses.back() += " " + line.substr(text);
    } else if (line == "Options:") {
      inSynopsis = false;
      inOptions = true;
    } else if (inOptions && line.empty()) {
      // The first empty line closes the list, so text that follows the options is ignored rather
      // than reported as an error.
      inOptions = false;
    } else if (inOptions && line.starts_with("  -")) {
      // Two spaces separate tag and text, so a tag may hold single spaces. The search starts at 2
      // to pass over the line's own indent: in "  --port N  Listen" the gap is at 10, the tag is
      // the 8 characters from 2, and the text starts at 12.
      auto gap = line.find("  ", 2);
      if (gap == std::string::npos) return std::unexpected("vmr-local usage: option without text: " + line);
      auto rest = line.find_first_not_of(' ', gap);
      options.push_back({line.substr(2, gap - 2), rest == std::string::npos ? "" : line.substr(rest)});
    } else if (inOptions && line.starts_with("    ") && !options.empty()) {
      // Four spaces mark a continuation even when its text begins with a hyphen, because an option
      // line has its hyphen right after two spaces. An option indented more deeply would be joined
      // to the one before it.
      options.back().text += " " + line.substr(text);
    } else if (inOptions) {
      // Fails on a line that is neither an option nor a continuation, so a change of layout in the
      // usage text cannot silently drop words from the page.
      return std::unexpected("vmr-local usage: unexpected line in Options: " + line);
    } else {
      // Any other line, an empty one included, ends the synopsis. Outside both parts this branch
      // simply skips the line.
      inSynopsis = false;
    }
  }
  if (synopses.empty() || options.empty())
    return std::unexpected("vmr-local usage: no \"Usage:\" line or no \"Options:\" list");

  // Measured on the plain tags, because the font changes and escapes that tagRoff adds take up no
  // room in print. The whole list must be read before the first option is written, as all of them
  // share this width.
  std::size_t widest = 0;
  for (const auto& o : options) widest = std::max(widest, o.tag.size());

  std::string out = pageHeader("vmr-local", 1, "User Commands", "vmr-local's usage text");
  out += ".SH NAME\nvmr\\-local \\- the Velmora Dorazi deployment service on this machine\n";
  out += ".SH SYNOPSIS\n";
  // Without .br between them, roff would fill the forms into one running paragraph.
  for (std::size_t i = 0; i < synopses.size(); ++i)
    out += (i ? ".br\n" : "") + synopsisRoff(synopses[i]) + "\n";
  out += description;
  out += ".SH OPTIONS\n";
  for (const auto& o : options) out += tagIndent(widest) + tagRoff(o.tag) + "\n" + roff(o.text) + "\n";
  // This is the constant with the closing sections; the position of the same name in the loop
  // above exists only inside its branch.
  out += rest;
  return out;
}

}  // namespace docgen
