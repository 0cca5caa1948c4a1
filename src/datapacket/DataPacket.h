// The DATAPACKET 2.0 writer: a dataset as an XML data packet.
#pragma once

#include <string>
#include <string_view>

#include "datapacket/DataSet.h"

namespace px {

// The packet as a byte text: EF BB BF and the UTF-8 document, or, with PackPacket, the
// Base64 zlib frame of those bytes. AutoBlobPack packs blob values (and long memos) with
// the zlib frame. Columns of types a packet cannot carry are left out. A value that cannot
// be read as its column's type raises std::runtime_error.
std::string DataSetToXML(const DataSet& DataSet, bool AutoBlobPack, bool PackPacket);

// Text for an attribute value or element content: "&", "<", ">" and the double quote as
// character references, everything else unchanged (also what the HTML pages use).
std::string XmlEscape(std::string_view s);

}  // namespace px
