// Reading a one-record message straight from its text, without a tree, when it comes in the
// shape our writer gives it (and the stacks that write RPC/encoded as it does): an envelope,
// its Body, the operation element with one accessor that refers to the record, and the record
// with its properties as plain text. A forwarded call and its answer nearly always come so,
// and parsing them into a tree only to copy their texts out was most of the work of
// forwarding them.
//
// The reading follows only what it can read exactly as SoapMessage reads it; at anything
// else (another shape, a Header, a comment, a nil, a reference in a text, a CR, text XML 1.0
// cannot carry, a name or value it does not know) it gives up and the message is left to
// SoapMessage, which reads it, or refuses it, as it always does. It never throws.
#pragma once

#include <string_view>

#include "soap/Contract.h"

namespace px {

// What a shaped message says besides its record.
struct ShapedCall {
  std::string_view operation;            // the operation element's local name
  std::string_view operation_namespace;  // its namespace ("" when its prefix is not bound)
  std::string_view accessor;             // the local name of its one accessor
};

// Reads text (a SoapText's view) into call and record: true when it is in the shape above.
// False leaves record as it was only in part: the caller reads the message again. A text it
// takes holds no NUL character (every byte of it is read as markup, white space or text XML
// can carry, and its declaration is searched): SoapText leaves that search to it.
template <typename R>
bool ReadShapedRecord(std::string_view text, ShapedCall& call, R& record);

extern template bool ReadShapedRecord(std::string_view, ShapedCall&, TClientRequest&);
extern template bool ReadShapedRecord(std::string_view, ShapedCall&, TServerAnswer&);

}  // namespace px
