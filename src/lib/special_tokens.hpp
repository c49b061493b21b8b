// Special-token arguments as Python gives them: the allowed_special and
// disallowed_special keywords of the encode methods ("all" or a collection
// of str) and a {str: int} dict of special tokens.
#pragma once

#include "bpe/special_tokens.hpp"
#include "lib/py.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessark::py {

// The request of the two keywords (nullptr or None: absent). With both
// absent it is `defaults`; with either given it is what tiktoken's encode
// does with them, a keyword left out taking tiktoken's default (nothing
// allowed; every special token not allowed refused). False with TypeError
// set (annotated with the keyword) for anything but "all" or a collection
// (set, frozenset, list, tuple, ...) of str.
bool convert_special_request(PyObject* allowed, PyObject* disallowed, bpe::SpecialTokenRequest& out,
                             const bpe::SpecialTokenRequest& defaults = {});

// A dict of str to int (ids 0 to 4294967295): TypeError or OverflowError,
// annotated with `name`, for anything else.
bool convert_special_token_dict(PyObject* obj, const char* name,
                                std::vector<std::pair<std::string, uint32_t>>& out);

} // namespace tessark::py
