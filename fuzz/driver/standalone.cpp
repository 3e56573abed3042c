// A driver for LLVMFuzzerTestOneInput targets built with GCC, where no coverage-guided engine is
// linked in: it replays every input it is given (files, or every file under folders), then, when
// asked for a time budget, keeps feeding random mutations of those inputs until the time is up.
// Under the sanitizers a fault ends the process with its report; the input that caused it is
// written first as "<artifact prefix>crash-<hash>" so it can be replayed and kept.
//
//   fuzz_TARGET [-seconds=N] [-runs=N] [-seed=N] [-max_len=N] [-timeout=N] [-dict=FILE]
//               [-artifact_prefix=P] PATH...
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define VMR_HAVE_SANITIZER 1
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

#ifdef VMR_HAVE_SANITIZER
// The undefined-behaviour runtime has its own exit path that skips the death callback; ending in
// abort() instead lets the SIGABRT handler below keep the input. Options in UBSAN_OPTIONS win.
extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:abort_on_error=1:print_stacktrace=1";
}
#endif

namespace {

namespace fs = std::filesystem;

// The input being run, kept where the signal and death handlers can reach it.
const std::uint8_t* gData = nullptr;
std::size_t gSize = 0;
char gArtifactPath[4096];
const char* gKind = "crash";

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

// Only async-signal-safe calls: this runs from signal handlers and sanitizer death callbacks.
void writeSafely(int fd, const char* text) { (void)!::write(fd, text, std::strlen(text)); }

void saveInput() {
  if (gData == nullptr && gSize != 0) return;
  std::uint64_t h = fnv1a(gData, gSize);
  char name[64];
  static const char hex[] = "0123456789abcdef";
  std::size_t n = 0;
  for (const char* k = gKind; *k; ++k) name[n++] = *k;
  name[n++] = '-';
  for (int i = 15; i >= 0; --i) name[n++] = hex[(h >> (i * 4)) & 0xF];
  name[n] = '\0';
  std::size_t prefix = std::strlen(gArtifactPath);
  if (prefix + n + 1 >= sizeof gArtifactPath) return;
  std::memcpy(gArtifactPath + prefix, name, n + 1);
  int fd = ::open(gArtifactPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    std::size_t done = 0;
    while (done < gSize) {
      auto w = ::write(fd, gData + done, gSize - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    ::close(fd);
    writeSafely(2, "\n==fuzz== the failing input was written to ");
    writeSafely(2, gArtifactPath);
    writeSafely(2, "\n");
  }
  gArtifactPath[prefix] = '\0';
}

void onDeath() { saveInput(); }

void onFatalSignal(int sig) {
  saveInput();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void onTimeout(int) {
  gKind = "timeout";
  writeSafely(2, "\n==fuzz== an input ran longer than the time limit\n");
  saveInput();
  ::_exit(70);
}

struct Options {
  double seconds = 0;
  long long runs = -1;
  std::uint64_t seed = 0;
  std::size_t maxLen = 0;
  int timeout = 10;
  std::string dict;
  std::string artifactPrefix;
  std::vector<std::string> paths;
};

bool option(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = std::string(arg.substr(name.size() + 1));
  return true;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  o.seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string v;
    if (option(a, "-seconds", v) || option(a, "-max_total_time", v)) o.seconds = std::stod(v);
    else if (option(a, "-runs", v)) o.runs = std::stoll(v);
    else if (option(a, "-seed", v)) o.seed = std::stoull(v);
    else if (option(a, "-max_len", v)) o.maxLen = std::stoull(v);
    else if (option(a, "-timeout", v)) o.timeout = std::stoi(v);
    else if (option(a, "-dict", v)) o.dict = v;
    else if (option(a, "-artifact_prefix", v)) o.artifactPrefix = v;
    else if (a.starts_with("-")) std::fprintf(stderr, "ignoring unknown option %s\n", argv[i]);
    else o.paths.emplace_back(a);
  }
  return o;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file named by `paths`, folders walked recursively, in a stable order.
std::vector<std::string> loadInputs(const std::vector<std::string>& paths) {
  std::vector<fs::path> files;
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::end(it); it.increment(ec))
        if (it->is_regular_file(ec)) files.push_back(it->path());
    } else if (fs::is_regular_file(p, ec)) {
      files.emplace_back(p);
    } else {
      std::fprintf(stderr, "no such input: %s\n", p.c_str());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> inputs;
  inputs.reserve(files.size());
  for (const auto& f : files) inputs.push_back(readFile(f));
  return inputs;
}

// Dictionary files in the usual form: one token per line as a quoted string, optionally after
// "name=", with \\, \" and \xNN escapes; "#" starts a comment line.
std::vector<std::string> loadDictionary(const std::string& path) {
  std::vector<std::string> tokens;
  if (path.empty()) return tokens;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto q = line.find('"');
    auto last = line.rfind('"');
    if (line.empty() || line[0] == '#' || q == std::string::npos || last <= q) continue;
    std::string tok;
    for (std::size_t i = q + 1; i < last; ++i) {
      if (line[i] == '\\' && i + 1 < last) {
        char c = line[++i];
        if (c == 'x' && i + 2 < last) {
          tok += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          tok += c;
        }
      } else {
        tok += line[i];
      }
    }
    tokens.push_back(tok);
  }
  return tokens;
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, const std::vector<std::string>& corpus,
          const std::vector<std::string>& dict, std::size_t maxLen)
      : rng_(seed), corpus_(corpus), dict_(dict), maxLen_(maxLen) {}

  std::string next() {
    // Half the time keep walking from the last mutant, so changes can pile up.
    std::string s = (!last_.empty() && below(2) == 0) ? last_
                    : corpus_.empty()                  ? std::string()
                                                       : corpus_[below(corpus_.size())];
    int count = 1 + static_cast<int>(below(4));
    while (below(3) == 0 && count < 16) count *= 2;
    for (int i = 0; i < count; ++i) mutateOnce(s);
    if (s.size() > maxLen_) s.resize(maxLen_);
    last_ = s;
    return s;
  }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

  std::string_view chunkOf(const std::string& s) {
    if (s.empty()) return {};
    std::size_t at = below(s.size());
    std::size_t len = 1 + below(std::min<std::size_t>(64, s.size() - at));
    return std::string_view(s).substr(at, len);
  }

  void mutateOnce(std::string& s) {
    static constexpr char kInteresting[] = {'\0', '\x01', '\x7f', '\x80', '\xff', '\n', '\r', '\t',
                                            ' ', ':', '-', '"', '\'', '{', '}', '[', ']', ',', '#',
                                            '&', '*', '!', '|', '>', '\\', '%', '?', '.', '0', '9'};
    static constexpr std::string_view kNumbers[] = {
        "0", "-1", "1", "255", "256", "65536", "2147483647", "2147483648", "-2147483649",
        "4294967296", "9223372036854775807", "9223372036854775808", "18446744073709551616",
        "-9223372036854775809", "1e308", "1e309", "-0", "0.5", "1e-400", "00", "0x10", ".5"};
    switch (below(12)) {
      case 0:
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:
        if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
        break;
      case 2:
        if (!s.empty()) s[below(s.size())] = kInteresting[below(sizeof kInteresting)];
        else s += kInteresting[below(sizeof kInteresting)];
        break;
      case 3:
        if (!s.empty()) {
          std::size_t at = below(s.size());
          s.erase(at, 1 + below(std::min<std::size_t>(32, s.size() - at)));
        }
        break;
      case 4: {
        std::string bytes;
        for (std::size_t n = 1 + below(8); n > 0; --n) bytes += static_cast<char>(below(256));
        s.insert(below(s.size() + 1), bytes);
        break;
      }
      case 5: {
        std::string piece(chunkOf(s));
        s.insert(below(s.size() + 1), piece);
        break;
      }
      case 6:
        if (!corpus_.empty()) {
          std::string piece(chunkOf(corpus_[below(corpus_.size())]));
          s.insert(below(s.size() + 1), piece);
        }
        break;
      case 7:
        if (!corpus_.empty() && !s.empty()) {
          // Cross over: a head of this input and a tail of another.
          const std::string& other = corpus_[below(corpus_.size())];
          s = s.substr(0, below(s.size() + 1)) + other.substr(below(other.size() + 1));
        }
        break;
      case 8:
      case 9:
        if (!dict_.empty()) {
          const std::string& tok = dict_[below(dict_.size())];
          std::size_t at = below(s.size() + 1);
          if (below(2) == 0) s.insert(at, tok);
          else s.replace(at, std::min(tok.size(), s.size() - at), tok);
        }
        break;
      case 10: {
        // Put a boundary number where a digit is, or anywhere when there is none.
        auto digit = s.find_first_of("0123456789", below(s.size() + 1));
        std::size_t at = digit == std::string::npos ? below(s.size() + 1) : digit;
        std::size_t end = at;
        while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
        s.replace(at, end - at, kNumbers[below(std::size(kNumbers))]);
        break;
      }
      default:
        if (s.size() >= 2) std::swap(s[below(s.size())], s[below(s.size())]);
        break;
    }
  }

  std::mt19937_64 rng_;
  const std::vector<std::string>& corpus_;
  const std::vector<std::string>& dict_;
  std::size_t maxLen_;
  std::string last_;
};

void runOne(const std::string& input, int timeout) {
  // A private copy, so reading past the end is caught even for inputs kept in a larger buffer.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size() + 1]);
  std::memcpy(copy.get(), input.data(), input.size());
  gData = copy.get();
  gSize = input.size();
  if (timeout > 0) {
    itimerval t{};
    t.it_value.tv_sec = timeout;
    ::setitimer(ITIMER_REAL, &t, nullptr);
  }
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  if (timeout > 0) {
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
  }
  gData = nullptr;
  gSize = 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  std::snprintf(gArtifactPath, sizeof gArtifactPath, "%s", o.artifactPrefix.c_str());

#ifdef VMR_HAVE_SANITIZER
  __sanitizer_set_death_callback(onDeath);
#else
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, onFatalSignal);
  (void)onDeath;
#endif
  ::signal(SIGABRT, onFatalSignal);
  ::signal(SIGALRM, onTimeout);

  const std::vector<std::string> corpus = loadInputs(o.paths);
  const std::vector<std::string> dict = loadDictionary(o.dict);
  if (o.maxLen == 0) {
    std::size_t longest = 0;
    for (const auto& c : corpus) longest = std::max(longest, c.size());
    o.maxLen = std::max<std::size_t>(4096, longest * 2);
  }

  const auto start = std::chrono::steady_clock::now();
  long long executed = 0;
  for (const auto& input : corpus) {
    runOne(input, o.timeout);
    ++executed;
  }
  std::fprintf(stderr, "%s: replayed %zu inputs\n", argv[0], corpus.size());

  if (o.seconds > 0 || o.runs > 0) {
    std::fprintf(stderr, "%s: mutating for %.0f s with seed %llu\n", argv[0], o.seconds,
                 static_cast<unsigned long long>(o.seed));
    Mutator mutator(o.seed, corpus, dict, o.maxLen);
    const auto deadline = start + std::chrono::duration<double>(o.seconds);
    long long mutated = 0;
    while ((o.runs < 0 || mutated < o.runs) &&
           (o.seconds <= 0 || std::chrono::steady_clock::now() < deadline)) {
      runOne(mutator.next(), o.timeout);
      ++mutated;
    }
    executed += mutated;
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "Done %lld runs in %.1f s\n", executed, took);
  return 0;
}
