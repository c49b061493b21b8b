// Parallel pretoken counting: one large buffer of text becomes a map from its
// distinct r50k pretokens to their numbers of occurrences, using every worker
// thread of the pool.
#pragma once

#include "util/piece_hash.hpp"
#include "util/report.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessark::bpe_train {

// Pretoken bytes -> occurrences. The keys are slices of the counted text,
// which must outlive the map.
using PretokenCounts = boost::unordered_flat_map<std::string_view, uint64_t, PieceHash, PieceEqual>;

// Adds every r50k piece of `document` to `counts` (keys point into `document`).
void count_document_pieces(std::string_view document, PretokenCounts& counts);

// Adds every entry of `from` into `into`; when `into` is empty it takes `from`
// whole.
void merge_counts(PretokenCounts& into, PretokenCounts&& from);

// Counts the r50k pretokens of the documents of `text` (pieces between
// occurrences of `separator`; the whole text with an empty separator), one
// chunk per worker thread, chunks cut right after a separator occurrence.
// Reports "Using {} threads for pretokenization" and "Pretokenization took {}"
// as progress lines.
PretokenCounts count_pretokens(std::string_view text, std::string_view separator,
                               Reporter& reporter);

// "1.23s", "45.67ms", "12.00µs", "800ns".
std::string format_duration(std::chrono::nanoseconds elapsed);

} // namespace tessark::bpe_train
