// Piece ends of documents under one pretokenizer kind and one scan form, for
// the differential tests that run the regex package on the same documents.
//
//   pretokenize_pieces --kind NAME --form scalar|portable|avx2|avx512|active
//   pretokenize_pieces --pattern TEXT --dialect tokenizers|tiktoken
//
// Reads documents from stdin, each as a 4-byte little-endian length and its
// bytes, until end of input. Writes, per document, the number of pieces as a
// 4-byte little-endian count followed by each piece's end offset (4 bytes
// each); with --pattern (the regex kind, whose pieces need not cover the
// text), each piece's start and end. Exits with status 3 when the processor
// lacks the form, 4 (the message on stderr) when the pattern does not compile.
#include "pretokenize/pieces.hpp"
#include "pretokenize/regex_split.hpp"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace tessark::pretok;

namespace {

struct NamedForm {
  const char* name;
  ScanForm form;
};
constexpr NamedForm kForms[] = {{"active", ScanForm::Active},
                                {"scalar", ScanForm::Scalar},
                                {"portable", ScanForm::Portable},
                                {"avx2", ScanForm::Avx2},
                                {"avx512", ScanForm::Avx512}};

int usage() {
  std::fprintf(stderr, "usage: pretokenize_pieces --kind NAME --form FORM < documents\n"
                       "       pretokenize_pieces --pattern TEXT --dialect DIALECT < documents\n");
  return 2;
}

bool read_exact(void* out, size_t size) { return std::fread(out, 1, size, stdin) == size; }

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
}

} // namespace

int main(int argc, char** argv) {
  std::optional<PretokenizerKind> kind;
  const NamedForm* form = nullptr;
  std::optional<std::string_view> pattern;
  std::optional<RegexDialect> dialect;
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string_view flag = argv[k], value = argv[k + 1];
    if (flag == "--kind") {
      kind = kind_for_key(value);
    } else if (flag == "--form") {
      for (const NamedForm& named : kForms)
        if (value == named.name) form = &named;
    } else if (flag == "--pattern") {
      pattern = value;
    } else if (flag == "--dialect" && (value == "tokenizers" || value == "tiktoken")) {
      dialect = value == "tiktoken" ? RegexDialect::Tiktoken : RegexDialect::Tokenizers;
    }
  }
  std::shared_ptr<const RegexSplit> regex;
  RegexScratch scratch;
  if (pattern && dialect) {
    const std::string_view texts[] = {*pattern};
    auto compiled = RegexSplit::compile(texts, *dialect);
    if (!compiled) {
      std::fprintf(stderr, "%s\n", compiled.error().message().c_str());
      return 4;
    }
    regex = std::move(*compiled);
    form = &kForms[0];
    kind = PretokenizerKind::Regex;
  }
  if (!kind || !form) return usage();
  if (!scan_form_available(form->form)) {
    std::fprintf(stderr, "this processor cannot run the %s form\n", form->name);
    return 3;
  }
  std::vector<uint8_t> doc, out;
  uint8_t header[4];
  while (read_exact(header, 4)) {
    const uint32_t size = uint32_t(header[0]) | uint32_t(header[1]) << 8 |
                          uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24;
    doc.resize(size);
    if (size && !read_exact(doc.data(), size)) {
      std::fprintf(stderr, "truncated input\n");
      return 1;
    }
    out.clear();
    put_u32(out, 0);
    uint32_t count = 0;
    const auto put = [&](ByteSpan piece) {
      if (regex) put_u32(out, uint32_t(piece.start));
      put_u32(out, uint32_t(piece.end));
      ++count;
    };
    if (regex)
      regex->for_each_piece(scratch, doc.data(), doc.size(), put);
    else
      for_each_piece(*kind, form->form, doc.data(), doc.size(), put);
    std::memcpy(out.data(), &count, 4); // little-endian host
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
