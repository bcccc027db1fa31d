// A JSON text's simdjson document, handed on with the text it was parsed from.
//
// A stored project is checked as it is read (one full parse of a few MB), and the
// reply path packs it for the page (page_json.hpp), which needs the same parse: the
// reader hands its document along with the answer, so the text is parsed once.
// Parsers keep their buffers between documents (kKeptParsers of them): fresh memory
// of a few MB costs more in page faults than the parse itself. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <simdjson.h>

namespace tessaline::parsed_json {

inline constexpr std::size_t kKeptParsers = 2;

// A parser with its buffers: a kept one when there is one, else a new one.
std::unique_ptr<simdjson::dom::parser> take_parser();
// Keeps `parser` for a later take_parser() while a place is free.
void give_back(std::unique_ptr<simdjson::dom::parser> parser);

// The document of one text; gives its parser back when it goes.
class Document {
 public:
  Document(std::unique_ptr<simdjson::dom::parser> parser, simdjson::dom::element root, const std::string& text);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  simdjson::dom::element root() const { return root_; }
  // Whether this is the document of `text`: the same characters in the same place.
  // The text must not have been changed since it was parsed.
  bool of(const std::string& text) const { return text.data() == data_ && text.size() == size_; }

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
  simdjson::dom::element root_;
  const char* data_;
  std::size_t size_;
};

}  // namespace tessaline::parsed_json
