/*
 * Reduces a post_processor record to the token ids placed before and after a text.
 * post_processor_of flattens nested Sequences into a list of steps and lets at most one of them
 * add tokens, either through add_template or through add_cls_sep. Both append to the same
 * bpe::PostProcessor, whose ids are checked against the vocabulary size once all steps are read.
 * Template checks happen in template_ids, which add_template calls only after confirming that the
 * members it dereferences are present.
 */
#include "load_tokenizer/hf_post_processor.hpp"

#include <string_view>
#include <vector>

namespace tessark::hf {
namespace {

using bpe::TokenId;

// The members of a Sequence, nested Sequences flattened, in order.
Result<void> flatten_processors(const PostProcessorJson& record,
                                std::vector<const PostProcessorJson*>& out) {
  if (record.type != "Sequence") {
    out.push_back(&record);
    return {};
  }
  // Applies at every depth, so an empty Sequence nested in another is refused as well.
  if (record.processors.empty())
    return fail("post_processor Sequence without members is not supported");
  for (const PostProcessorJson& member : record.processors) {
    if (auto flat = flatten_processors(member, out); !flat) return flat;
  }
  return {};
}

// The ids a template puts before and after its sequences, checked against
// the rule of its name: "single" references A once and no B, "pair" A then
// B, each once.
Result<void> template_ids(const PostProcessorJson& record, std::string_view name,
                          const std::vector<TemplatePieceJson>& pieces, bpe::PostProcessor* out) {
  // A null `out` means the template is only checked and its ids are dropped. The caller must have
  // made sure that `special_tokens` is set.
  const bool pair = name == "pair";
  const std::string where = "post_processor TemplateProcessing `" + std::string(name) + "`";
  size_t sequences = 0; // the sequences seen so far, in order
  for (const TemplatePieceJson& piece : pieces) {
    if (piece.sequence) {
      const std::string_view id = *piece.sequence;
      if (id != "A" && id != "B")
        return fail(where + " names the sequence " + tessark::quoted(id) +
                    " (only \"A\" and \"B\")");
      // The count of sequences seen decides which name may come next. In "single" a second A fails
      // because B would be next, and a B after A fails on the limit of 1. In "pair" a second B
      // passes the name test but fails on the limit of 2.
      if (id != (sequences == 0 ? "A" : "B") || sequences == (pair ? 2 : 1))
        return fail(where + " references sequence " + std::string(id) +
                    " out of order or more than once");
      ++sequences;
      continue;
    }
    const std::vector<uint32_t>* ids = nullptr;
    // Relies on a piece that is not a sequence having its special token set.
    for (const auto& [key, entry] : *record.special_tokens)
      if (key == *piece.special_token) ids = &entry;
    if (!ids)
      return fail(where + " names the special token " + tessark::quoted(*piece.special_token) +
                  ", which `special_tokens` does not hold");
    if (out) {
      // Tokens met before A go in front and later ones behind. For a template of X, A, Y the ids
      // of X land in `before` and those of Y in `after`. A key may stand for several ids, which
      // keep their order.
      std::vector<TokenId>& side = sequences == 0 ? out->before : out->after;
      side.insert(side.end(), ids->begin(), ids->end());
    }
  }
  if (sequences == 0) return fail(where + " does not reference sequence A");
  if (pair && sequences == 1) return fail(where + " does not reference sequence B");
  return {};
}

Result<void> add_template(const PostProcessorJson& record, bpe::PostProcessor& out) {
  // All three members are dereferenced below, so a missing one has to be refused here by name.
  for (const auto& [member, present] : {std::pair{"single", record.single.has_value()},
                                        {"pair", record.pair.has_value()},
                                        {"special_tokens", record.special_tokens.has_value()}}) {
    if (!present)
      return fail(std::string("post_processor TemplateProcessing without `") + member +
                  "` is not supported");
  }
  if (auto single = template_ids(record, "single", *record.single, &out); !single) return single;
  // The pair template must be well formed too, but passing nullptr keeps its ids out of the
  // result.
  return template_ids(record, "pair", *record.pair, nullptr);
}

// With cls id 0 and sep id 2, `before` gets 0 and `after` gets 2. Only the ids are used; the token
// strings beside them are not compared with the vocabulary.
Result<void> add_cls_sep(const PostProcessorJson& record, bpe::PostProcessor& out) {
  if (!record.cls || !record.sep)
    return fail("post_processor " + record.type + " without `" + (record.cls ? "sep" : "cls") +
                "` is not supported");
  out.before.push_back(record.cls->id);
  out.after.push_back(record.sep->id);
  return {};
}

} // namespace

Result<bpe::PostProcessor> post_processor_of(const std::optional<PostProcessorJson>& record,
                                             size_t vocab_size) {
  bpe::PostProcessor out;
  // No record means nothing is added: the default result is returned with no step run.
  if (!record) return out;
  std::vector<const PostProcessorJson*> steps;
  if (auto flat = flatten_processors(*record, steps); !flat) return fail(std::move(flat.error()));
  // The step that has already added tokens, kept so that the message can name both types.
  const PostProcessorJson* adding = nullptr;
  for (const PostProcessorJson* step : steps) {
    Result<void> added;
    if (step->type == "ByteLevel") continue; // offsets only
    if (step->type == "TemplateProcessing") {
      added = add_template(*step, out);
    } else if (step->type == "RobertaProcessing" || step->type == "BertProcessing") {
      added = add_cls_sep(*step, out);
    } else {
      return fail("Unsupported post_processor type: " + step->type);
    }
    if (!added) return fail(std::move(added.error()));
    // The second step has already appended its ids by now, which does no harm because `out` is
    // dropped on failure. A template that adds no ids still counts as an adding step.
    if (adding)
      return fail("post_processor Sequence with more than one member that adds tokens (" +
                  adding->type + ", " + step->type + ") is not supported");
    adding = step;
  }
  if (auto ids = bpe::check_post_processor_ids(out, vocab_size); !ids)
    return fail(std::move(ids.error()));
  // Takes the text of the outermost record, so a Sequence is kept whole, including its ByteLevel
  // members that were skipped above.
  out.json = record->json;
  return out;
}

} // namespace tessark::hf
