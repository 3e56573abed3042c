// A worker's source map (version 3), read from the data URL its code names in its last
// sourceMappingURL comment: where a place in the code that runs came from, in the sources the
// map names, as the repository names them ("src/routes/users.ts"), so that what a worker's code
// says about itself (stacks, the load check) can name the files a person edits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local::runtime {

struct SourcePlace {
  std::string file;  // as the repository names it, when the map's name resolves to a path in it
  int line = 0;      // from 1
  int column = 0;    // from 1
};

class SourceMap {
 public:
  // The map that `code` carries inline (`//# sourceMappingURL=data:application/json;base64,…`,
  // or a data URL without base64), its sources read relative to `main`'s folder; nullopt when the
  // code carries none or it cannot be read.
  static std::optional<SourceMap> fromCode(std::string_view code, std::string_view main);
  // Whether `code` ends with a sourceMappingURL comment of any kind (a data URL or a file's name).
  static bool hasMappingComment(std::string_view code);
  // The same from the map's JSON.
  static std::optional<SourceMap> fromJson(std::string_view json, std::string_view main);

  // Where line `line`, column `column` (both from 1) of the code came from; nullopt when the map
  // says nothing of that line. A column before the line's first mapping takes that mapping.
  std::optional<SourcePlace> find(int line, int column) const;

 private:
  struct Segment {
    int column = 0;  // in the generated line, from 0
    int source = 0;
    int line = 0;    // in the source, from 0
    int sourceColumn = 0;
  };
  std::vector<std::string> sources_;
  std::vector<std::vector<Segment>> lines_;  // by generated line, from 0; segments by column
};

// `path` as a path of the repository: `base` (a folder, "dist/" or "") joined with it, "." and
// ".." taken out; a URL or an absolute path stays as it is ("file://" paths lose their scheme).
std::string repositoryPath(std::string_view base, std::string_view path);

}  // namespace local::runtime
