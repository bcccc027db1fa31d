/*
 * Recycles simdjson parsers through one mutex-guarded pool, so their buffers outlive single
 * documents. A parser leaves the pool in take_parser, belongs to a Document while its root is in
 * use, and goes to give_back when that Document is destroyed.
 */
#include "util/parsed_json.hpp"

#include <mutex>
#include <vector>

namespace tessaline::parsed_json {
namespace {

std::mutex mutex;
// Hold the mutex while using the returned reference.
std::vector<std::unique_ptr<simdjson::dom::parser>>& kept() {
  static std::vector<std::unique_ptr<simdjson::dom::parser>> parsers;
  return parsers;
}

}  // namespace

std::unique_ptr<simdjson::dom::parser> take_parser() {
  {
    std::lock_guard lock(mutex);
    auto& parsers = kept();
    if (!parsers.empty()) {
      // The one with the largest buffers: a long document finds room without new memory.
      auto best = parsers.begin();
      for (auto it = parsers.begin(); it != parsers.end(); ++it)
        if ((*it)->capacity() > (*best)->capacity()) best = it;
      auto out = std::move(*best);
      parsers.erase(best);
      return out;
    }
  }
  // Made outside the lock, so the allocation holds up no other thread.
  return std::make_unique<simdjson::dom::parser>();
}

void give_back(std::unique_ptr<simdjson::dom::parser> parser) {
  if (!parser) return;
  std::lock_guard lock(mutex);
  auto& parsers = kept();
  if (parsers.size() < kKeptParsers) {
    parsers.push_back(std::move(parser));
    return;
  }
  // Full: the larger buffers stay.
  auto smallest = parsers.begin();
  for (auto it = parsers.begin(); it != parsers.end(); ++it)
    if ((*it)->capacity() < (*smallest)->capacity()) smallest = it;
  // With capacities 1 and 4 kept, an arriving 2 replaces the 1; an arriving 1 is freed.
  if ((*smallest)->capacity() < parser->capacity()) *smallest = std::move(parser);
}

// Stores only the address and length of `text`, not a copy.
Document::Document(std::unique_ptr<simdjson::dom::parser> parser, simdjson::dom::element root, const std::string& text)
    : parser_(std::move(parser)), root_(root), data_(text.data()), size_(text.size()) {}

Document::~Document() { give_back(std::move(parser_)); }

}  // namespace tessaline::parsed_json
