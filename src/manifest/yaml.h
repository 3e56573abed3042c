// YAML decoding: a YAML 1.2 event parser (libfyaml, in yaml_reader.cpp) builds a node tree per
// document (kinds, anchors, aliases with their targets, tags, line numbers); the tree is then
// resolved into values by the YAML 1.2 core schema, with unquoted dates as timestamps. Timestamps and mappings with non-text keys exist
// only here: `jsonSafe` turns a decoded value into a manifest value or refuses it. A manifest
// without tags, anchors or merge keys skips the tree and the values: `decodePlainObject`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "manifest/error.h"
#include "support/json.h"

namespace manifest {
namespace yaml {

enum class NodeKind { Document, Sequence, Mapping, Scalar, Alias };

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = UINT32_MAX;

// Nesting deeper than this is refused; it keeps every recursive walk over trees and values far
// from the stack's end. A manifest is a handful of levels deep.
inline constexpr std::size_t kMaxDepth = 512;
// More distinct alias nodes than this are refused before anything is expanded.
inline constexpr std::size_t kMaxAliases = 20;
// Upper bound of the estimated memory of one decoded value (nodes and scalar bytes), so that the
// aliases allowed cannot multiply a document into something unbounded.
inline constexpr std::size_t kMaxDecodedBytes = 32u << 20;

struct Node {
  NodeKind kind = NodeKind::Scalar;
  int line = 0;          // 1-based line where the node starts
  std::string tag{};     // full tag as the parser resolved it ("tag:yaml.org,2002:str", "!x"); may be empty
  std::string anchor{};  // anchor defined on this node; may be empty
  std::string text{};    // scalar: its text; alias: the anchor it names
  bool plain = false;    // scalar written plain (no quotes, no block indicator)
  std::vector<NodeId> children{};  // document: its root; sequence: items; mapping: key, value, key, value...
  NodeId target = kNoNode;       // alias: the node its anchor named
};

// One document. nodes[0] is the document node; nodes refer to each other by index, so neither
// building nor destroying a deep tree recurses.
struct Tree {
  std::vector<Node> nodes;
  std::size_t aliasNodes = 0;  // how many of the nodes are aliases
  // The document's root node, or kNoNode when the document has no content.
  NodeId root() const;
};

struct Timestamp {
  std::string text;
  bool operator==(const Timestamp&) const = default;
};

struct MapEntry;

// A decoded value. Mappings keep their entries in document order (merged entries last) and may
// have keys of any kind.
struct Value {
  using Sequence = std::vector<Value>;
  using Mapping = std::vector<MapEntry>;
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Timestamp,
               Sequence, Mapping>
      v;

  bool operator==(const Value&) const;
};

struct MapEntry {
  Value key;
  Value value;
  bool operator==(const MapEntry&) const = default;
};

// One scalar as the reader reports it. The views last until the handler returns.
struct ScalarEvent {
  int line = 0;
  std::string_view tag{};     // as in Node::tag
  std::string_view anchor{};
  std::string_view text{};    // the composed text
  bool plain = false;
};

// Receives one document's nodes in document order: a collection opens, its children follow (a
// mapping's alternate key and value), then it closes. An error stops the reader, which then
// stays failed with that error.
class DocumentEvents {
 public:
  using Step = std::expected<void, std::string>;
  virtual ~DocumentEvents() = default;
  virtual Step document(int line) = 0;
  virtual Step scalar(const ScalarEvent& scalar) = 0;
  virtual Step alias(int line, std::string_view anchor) = 0;
  virtual Step open(NodeKind kind, int line, std::string_view tag, std::string_view anchor) = 0;
  virtual Step close() = 0;
};

// Reads a stream document by document. Errors are the parser's text with a line number
// ("line 3: ..."); after an error the reader stays failed. Bytes that are not UTF-8, and
// characters YAML does not allow in a stream (controls other than tab and line breaks), are
// refused before parsing. The reader keeps a view of `content`, which must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view content);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next document, std::nullopt at the end of the stream, or the error text.
  std::expected<std::optional<Tree>, std::string> next();
  // The next document given to `events` node by node: true once it has been read, false at the
  // end of the stream.
  std::expected<bool, std::string> next(DocumentEvents& events);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Resolves a node (aliases and merge keys expanded, duplicate keys refused) into a value; errors
// are texts with a line number.
std::expected<Value, std::string> decodeNode(const Tree& tree, NodeId node);

// The value of a plain, untagged scalar under the core schema, with unquoted dates as timestamps.
Value resolvePlain(std::string_view text);

// True for the date and date-time forms that an unquoted scalar may take to be a timestamp.
bool isTimestamp(std::string_view text);

// Every document of a stream, each checked like a manifest's single document (alias limit,
// nesting, duplicate keys). For conformance tests and tools that read multi-document streams.
std::expected<std::vector<Value>, Error> decodeDocuments(std::string_view content);

// The map of a stream as manifests are nearly always written, built straight from the parser's
// events, without a node tree or decoded values in between: one document whose root is a
// mapping, with no tags, anchors, aliases or merge keys, text keys each written once, and values
// JSON can hold. std::nullopt for every other stream, valid or not; `decodeManifestYAML` then
// takes the general way, which also words the errors. Where this gives a map, the general way
// gives the same one.
std::optional<support::Object> decodePlainObject(std::string_view content);

}  // namespace yaml

// The first and only document of `content` as a decoded value; std::nullopt when the stream holds
// no document at all.
std::expected<std::optional<yaml::Value>, Error> decodeYAMLValue(std::string_view content);

// The manifest map of `content`: decoded, passed through `jsonSafe` and required to be a map.
Result<support::Object> decodeManifestYAML(std::string_view content);

// The error for a parser's text: "Invalid YAML: " and the text without a leading "yaml: ".
Error invalidYAMLError(std::string_view parserText);

// Number of distinct alias nodes reachable from `node`, following children and alias targets.
std::size_t countAliases(const yaml::Tree& tree, yaml::NodeId node,
                         std::unordered_set<yaml::NodeId>& visited);

// The manifest value of a decoded value; timestamps, non-finite numbers and non-text mapping keys
// fail with `nonJSONError`.
Result<support::Json> jsonSafe(const yaml::Value& value);
// The same, taking the texts out of `value` instead of copying them.
Result<support::Json> jsonSafe(yaml::Value&& value);

Error nonJSONError();

}  // namespace manifest
