// Parallel pretoken counting: one large buffer of text becomes a map from its
// distinct pretokens (under one split kind) to their numbers of occurrences,
// using every worker thread of the pool.
#pragma once

#include "bpe_train/count_progress.hpp"
#include "pretokenize/kind.hpp"
#include "util/piece_hash.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessark::bpe_train {

class CountSpill;

// Pretoken bytes -> occurrences. The keys are slices of the counted text,
// which must outlive the map.
using PretokenCounts = boost::unordered_flat_map<std::string_view, uint64_t, PieceHash, PieceEqual>;

// Adds every piece of `document` under `split` to `counts` (keys point into
// `document`); returns how many pieces there were. With `spill`, a table
// that reaches its share is written out and emptied as counting goes.
uint64_t count_document_pieces(std::string_view document, pretok::PretokenizerKind split,
                               PretokenCounts& counts, CountSpill* spill = nullptr);

// The entries of `counts` in ascending byte order of their pretokens.
std::vector<std::pair<std::string_view, uint64_t>> sorted_entries(const PretokenCounts& counts);

// Adds every entry of `from` into `into`; when `into` is empty it takes `from`
// whole.
void merge_counts(PretokenCounts& into, PretokenCounts&& from);

// Counts the pretokens of the documents of `text` (pieces between
// occurrences of `separator`; the whole text with an empty separator), one
// chunk per worker thread, chunks cut right after a separator occurrence.
// Bytes, documents and words go to `progress` when there is one. With
// `spill`, tables that reach their share are written out as counting goes
// (the result is then what is left in memory).
PretokenCounts count_pretokens(std::string_view text, std::string_view separator,
                               pretok::PretokenizerKind split, CountProgress* progress = nullptr,
                               CountSpill* spill = nullptr);

// "1.23s", "45.67ms", "12.00µs", "800ns".
std::string format_duration(std::chrono::nanoseconds elapsed);

} // namespace tessark::bpe_train
