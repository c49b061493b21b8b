// The regex kind: split patterns no scanner reproduces, run by PCRE2 (JIT)
// with the semantics of the peer that wrote them (regex_dialect.hpp).
//
// A RegexSplit is one or more steps: the pieces of the first step's matches
// over the text, then each piece split again by the next step, in turn (a
// tokenizer.json's Sequence of Split steps). Under the tokenizers dialect the
// text between two matches is a piece too (Split's "Isolated" behaviour);
// under tiktoken's it is dropped as tiktoken drops it, unless it holds
// invalid UTF-8 (which tiktoken, taking str, never sees): those bytes stay a
// piece so that no input byte is lost. Empty matches give no piece but end
// the text between matches there (as `tokenizers` cuts it); the next search
// starts one character later.
//
// The compiled steps are immutable and shared by worker copies; the match
// state (PCRE2 match data, JIT stack, match context with its limits) is a
// RegexScratch each encoder owns. A search that hits the engine's limits
// (catastrophic backtracking) stops the scan: the rest of the text becomes
// one piece and the scratch keeps the error, which the encoder reports.
#pragma once

#include "pretokenize/fast/block_driver.hpp"
#include "pretokenize/regex_dialect.hpp"
#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;
struct pcre2_real_jit_stack_8;

namespace tessark::pretok {

// Match state for scanning with any RegexSplit, one per encoder (one thread).
class RegexScratch {
public:
  RegexScratch() = default;
  RegexScratch(RegexScratch&& other) noexcept { swap(other); }
  RegexScratch& operator=(RegexScratch&& other) noexcept {
    swap(other);
    return *this;
  }
  RegexScratch(const RegexScratch&) = delete;
  RegexScratch& operator=(const RegexScratch&) = delete;
  ~RegexScratch();

  // The first failure since the last take_error() (a match limit reached).
  std::optional<Error> take_error() {
    std::optional<Error> e = std::move(error_);
    error_.reset();
    return e;
  }

private:
  friend class RegexSplit;
  void swap(RegexScratch& other) noexcept;
  // Made on first use.
  void ensure();

  pcre2_real_match_data_8* match_data_ = nullptr;
  pcre2_real_match_context_8* context_ = nullptr;
  pcre2_real_jit_stack_8* jit_stack_ = nullptr;
  std::optional<Error> error_;
};

class RegexSplit {
public:
  struct Step {
    std::string text;                  // as the file gave it
    pcre2_real_code_8* code = nullptr; // its PCRE2 rewrite, JIT-compiled
  };

  // Compiles every step. An error naming the pattern and the engine's
  // message (or the construct the rewrite refuses) when one does not compile.
  static Result<std::shared_ptr<const RegexSplit>> compile(std::span<const std::string_view> texts,
                                                           RegexDialect dialect);

  RegexSplit(const RegexSplit&) = delete;
  RegexSplit& operator=(const RegexSplit&) = delete;
  ~RegexSplit();

  RegexDialect dialect() const { return dialect_; }
  std::vector<std::string_view> texts() const;
  size_t step_count() const { return steps_.size(); }

  // Receives the pieces: sink(context, piece).
  using PieceSink = void (*)(void* context, ByteSpan piece);

  // Calls sink(context, piece) for every piece of text[0, length), in order.
  // Out of line, through a pointer (a call per piece is nothing beside the
  // engine's search), so that an encoder's loop over a scanner's pieces
  // keeps its shape for the other kinds.
  void for_each_piece(RegexScratch& scratch, const uint8_t* text, size_t length, PieceSink sink,
                      void* context) const;

  // The same with a callable f(ByteSpan).
  template <class F>
  void for_each_piece(RegexScratch& scratch, const uint8_t* text, size_t length, F&& f) const {
    for_each_piece(
        scratch, text, length,
        [](void* c, ByteSpan piece) { (*static_cast<std::remove_reference_t<F>*>(c))(piece); },
        const_cast<void*>(static_cast<const void*>(&f)));
  }

  // The pieces of text[0, length) as spans (tests, tools).
  std::vector<ByteSpan> pieces(RegexScratch& scratch, const uint8_t* text, size_t length) const;

private:
  RegexSplit() = default;

  // One match of step `k` in text[from, end), searched as a subject that is
  // text[begin, end): its span, or nullopt when there is none. A limit
  // reached is kept in the scratch and reads as no match.
  std::optional<ByteSpan> find(RegexScratch& scratch, size_t k, const uint8_t* text, size_t begin,
                               size_t from, size_t end) const;

  // The pieces of text[begin, end) under steps k... .
  void scan(RegexScratch& scratch, size_t k, const uint8_t* text, size_t begin, size_t end,
            PieceSink sink, void* context) const;
  // Text between matches: a piece under the tokenizers dialect (split by the
  // later steps), dropped under tiktoken's unless it is not valid UTF-8.
  void gap(RegexScratch& scratch, size_t k, const uint8_t* text, size_t from, size_t to,
           PieceSink sink, void* context) const;

  static size_t next_character(const uint8_t* text, size_t pos, size_t end);
  static bool valid_utf8(const uint8_t* text, size_t length);

  RegexDialect dialect_ = RegexDialect::Tokenizers;
  std::vector<Step> steps_;
};

} // namespace tessark::pretok
