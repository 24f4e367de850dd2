/*
 * Encodes and decodes DICOM upper-layer PDUs. encode_pdu picks the body_of overload for the Pdu
 * alternative and prepends the 6-byte header of type, reserved byte and big-endian body length;
 * decode_pdu checks that header and decode_pdu_body dispatches on the type byte, keeping unknown
 * types as raw bytes in UnknownPdu. Variable items inside association PDUs are cut apart by
 * split_items, and P-DATA bodies by split_pdvs. encode_single_pdv_header and split_pdvs are
 * exported so callers can send and parse one-PDV PDUs without building a whole PData.
 */
#include "dravlin/dicom/net/pdu.hpp"

#include <type_traits>

#include "dravlin/util/text.hpp"

namespace dravlin::dicom::net {

using util::fail;
using util::Result;

namespace {

// ---- writing ----

uint8_t pdv_control(bool is_command, bool is_last) {
    // The control byte combines the command bit and the last-fragment bit; a data PDV that is not
    // last gets 0.
    return static_cast<uint8_t>((is_command ? kPdvCommandBit : 0) | (is_last ? kPdvLastBit : 0));
}

void put_u8(std::string& o, uint8_t v) { o.push_back(static_cast<char>(v)); }
void put_u16be(std::string& o, uint16_t v) {
    o.push_back(static_cast<char>(v >> 8));
    o.push_back(static_cast<char>(v & 0xff));
}
void put_u32be(std::string& o, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<char>((v >> s) & 0xff));
}
void put_ae(std::string& o, std::string_view ae) {
    // AE titles occupy exactly 16 bytes: longer names are cut, shorter ones padded with spaces.
    std::string f(ae.substr(0, 16));
    f.resize(16, ' ');
    o += f;
}

// Item with a 2-byte length: type, reserved, length, value.
void put_item(std::string& o, uint8_t type, std::string_view value) {
    put_u8(o, type);
    put_u8(o, 0);
    // The 2-byte big-endian length is taken from the value size; the reserved byte after the type
    // is always 0.
    put_u16be(o, static_cast<uint16_t>(value.size()));
    o.append(value);
}

// UIDs travel without padding in the upper layer (no trailing NUL), as most peers send them.
std::string user_info_bytes(const UserInformation& ui) {
    std::string body;
    std::string len;
    put_u32be(len, ui.max_pdu_length);
    // The maximum-length sub-item always comes first; an empty implementation class UID or version
    // name is left out.
    put_item(body, kItemMaxLength, len);
    if (!ui.implementation_class_uid.empty()) put_item(body, kItemImplementationClassUid, ui.implementation_class_uid);
    for (const auto& r : ui.roles) {
        std::string v;
        // Role selection value: 2-byte UID length, the UID, then one byte each for the SCU and SCP
        // roles.
        put_u16be(v, static_cast<uint16_t>(r.sop_class_uid.size()));
        v += r.sop_class_uid;
        put_u8(v, r.scu_role ? 1 : 0);
        put_u8(v, r.scp_role ? 1 : 0);
        put_item(body, kItemRoleSelection, v);
    }
    if (!ui.implementation_version_name.empty())
        put_item(body, kItemImplementationVersionName, ui.implementation_version_name);
    // Unrecognised sub-items kept by decode_user_info are written back in their received order.
    for (const auto& [t, v] : ui.other_items) put_item(body, t, v);
    std::string out;
    put_item(out, kItemUserInformation, body);
    return out;
}

template <class T>
std::string associate_fixed(const T& a) {
    std::string o;
    // The 68-byte fixed part: version (2), reserved (2), called AE (16), calling AE (16), 32
    // reserved bytes; decode_fixed reads the same offsets.
    put_u16be(o, a.protocol_version);
    put_u16be(o, 0);
    put_ae(o, a.called_ae);
    put_ae(o, a.calling_ae);
    o.append(32, '\0');
    put_item(o, kItemApplicationContext, a.application_context);
    return o;
}

std::string body_of(const AssociateRq& a) {
    std::string o = associate_fixed(a);
    for (const auto& pc : a.presentation_contexts) {
        std::string v;
        put_u8(v, pc.id);
        // A proposal item holds the context id, three reserved bytes, the abstract syntax and each
        // transfer syntax in order.
        v.append(3, '\0');
        put_item(v, kItemAbstractSyntax, pc.abstract_syntax);
        for (const auto& ts : pc.transfer_syntaxes) put_item(v, kItemTransferSyntax, ts);
        put_item(o, kItemPresentationContextRq, v);
    }
    o += user_info_bytes(a.user_info);
    return o;
}

std::string body_of(const AssociateAc& a) {
    std::string o = associate_fixed(a);
    for (const auto& pc : a.presentation_contexts) {
        std::string v;
        put_u8(v, pc.id);
        put_u8(v, 0);
        // An accepted or refused context item holds the id, a reserved byte, the result byte, a
        // reserved byte and exactly one transfer syntax sub-item.
        put_u8(v, pc.result);
        put_u8(v, 0);
        put_item(v, kItemTransferSyntax, pc.transfer_syntax);
        put_item(o, kItemPresentationContextAc, v);
    }
    o += user_info_bytes(a.user_info);
    return o;
}

std::string body_of(const AssociateRj& r) {
    // Four bytes: a reserved 0 followed by result, source and reason.
    return std::string{'\0', static_cast<char>(r.result), static_cast<char>(r.source), static_cast<char>(r.reason)};
}

std::string body_of(const PData& p) {
    std::string o;
    for (const auto& pdv : p.pdvs) {
        // Each PDV's length covers the context id and control byte, so 100 data bytes give a
        // length of 102.
        put_u32be(o, static_cast<uint32_t>(pdv.data.size() + 2));
        put_u8(o, pdv.pc_id);
        put_u8(o, pdv_control(pdv.is_command, pdv.is_last));
        o += pdv.data;
    }
    return o;
}

std::string body_of(const ReleaseRq&) { return std::string(4, '\0'); }
std::string body_of(const ReleaseRp&) { return std::string(4, '\0'); }
std::string body_of(const Abort& a) {
    return std::string{'\0', '\0', static_cast<char>(a.source), static_cast<char>(a.reason)};
}
// Unknown PDUs are re-sent with the body they arrived with.
std::string body_of(const UnknownPdu& u) { return u.body; }

uint8_t type_of(const Pdu& p) {
    return std::visit(
        [](const auto& v) -> uint8_t {
            using T = std::decay_t<decltype(v)>;
            PduType type;
            if constexpr (std::is_same_v<T, AssociateRq>) type = PduType::AssociateRq;
            else if constexpr (std::is_same_v<T, AssociateAc>) type = PduType::AssociateAc;
            else if constexpr (std::is_same_v<T, AssociateRj>) type = PduType::AssociateRj;
            else if constexpr (std::is_same_v<T, PData>) type = PduType::PData;
            else if constexpr (std::is_same_v<T, ReleaseRq>) type = PduType::ReleaseRq;
            else if constexpr (std::is_same_v<T, ReleaseRp>) type = PduType::ReleaseRp;
            else if constexpr (std::is_same_v<T, Abort>) type = PduType::Abort;
            else return v.type;
            return static_cast<uint8_t>(type);
        },
        p);
}

// ---- reading ----

uint16_t get_u16be(std::string_view b, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}
uint32_t get_u32be(std::string_view b, size_t at) {
    uint32_t v = 0;
    // Reads four bytes most significant first; callers check bounds before calling.
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}

// AE titles lose their space padding (and NUL padding some peers use) at both ends.
std::string clean_ae(std::string_view s) {
    // Trims spaces and NULs from both ends, so a title padded on either side compares equal to its
    // bare form.
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\0')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
    return std::string(s.substr(b, e - b));
}

// UIDs may arrive padded with a NUL or a space.
std::string clean_uid(std::string_view s) {
    // Only the end is trimmed; leading characters are kept.
    size_t e = s.size();
    while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
    return std::string(s.substr(0, e));
}

struct Item {
    uint8_t type;
    // A view into the buffer given to split_items, which must outlive the item.
    std::string_view value;
};

// Splits a run of items with 2-byte lengths; an item that runs past the end is an error.
Result<std::vector<Item>, std::string> split_items(std::string_view b, const char* where) {
    std::vector<Item> out;
    size_t p = 0;
    while (p < b.size()) {
        // Each item header is type, reserved byte and 2-byte length: the bytes T, 00, 00, 03
        // followed by three value bytes give one Item of three bytes and advance p by 7.
        if (b.size() - p < 4) return fail(std::string("truncated item header in ") + where);
        uint8_t t = static_cast<uint8_t>(b[p]);
        uint16_t len = get_u16be(b, p + 2);
        // Subtraction keeps the bound check from overflowing when a large length is near the end.
        if (b.size() - p - 4 < len) return fail(std::string("item length exceeds ") + where);
        out.push_back(Item{t, b.substr(p + 4, len)});
        p += 4 + static_cast<size_t>(len);
    }
    return out;
}

Result<UserInformation, std::string> decode_user_info(std::string_view v) {
    UserInformation ui;
    auto items = split_items(v, "user information item");
    if (!items) return fail(items.error());
    for (const auto& it : *items) {
        switch (it.type) {
            case kItemMaxLength:
                // The maximum length must be exactly four bytes; a value of 0 is kept as is.
                if (it.value.size() != 4) return fail(std::string("invalid maximum length sub-item"));
                ui.max_pdu_length = get_u32be(it.value, 0);
                break;
            case kItemImplementationClassUid: ui.implementation_class_uid = clean_uid(it.value); break;
            case kItemImplementationVersionName: ui.implementation_version_name = clean_ae(it.value); break;
            case kItemRoleSelection: {
                if (it.value.size() < 2) return fail(std::string("invalid role selection sub-item"));
                uint16_t ul = get_u16be(it.value, 0);
                // The item must be exactly the UID plus the two-byte length and the two role
                // bytes: a 5-byte UID needs a 9-byte item.
                if (it.value.size() != static_cast<size_t>(ul) + 4)
                    return fail(std::string("invalid role selection sub-item"));
                RoleSelection r;
                r.sop_class_uid = clean_uid(it.value.substr(2, ul));
                r.scu_role = it.value[2 + ul] != 0;
                r.scp_role = it.value[3 + ul] != 0;
                ui.roles.push_back(std::move(r));
                break;
            }
            // Unknown sub-items are kept so they can be written back unchanged.
            default: ui.other_items.emplace_back(it.type, std::string(it.value)); break;
        }
    }
    return ui;
}

template <class T>
Result<std::vector<Item>, std::string> decode_fixed(std::string_view b, T& a, const char* what) {
    // The 68-byte fixed part must be present; the reserved bytes and the second version byte pair
    // are not checked.
    if (b.size() < 68) return fail(std::string(what) + " too short");
    a.protocol_version = get_u16be(b, 0);
    a.called_ae = clean_ae(b.substr(4, 16));
    a.calling_ae = clean_ae(b.substr(20, 16));
    return split_items(b.substr(68), what);
}

Result<Pdu, std::string> decode_rq(std::string_view b) {
    AssociateRq a;
    // Cleared so that a request without an application context item decodes as an empty string.
    a.application_context.clear();
    auto items = decode_fixed(b, a, "A-ASSOCIATE-RQ");
    if (!items) return fail(items.error());
    for (const auto& it : *items) {
        if (it.type == kItemApplicationContext) {
            a.application_context = clean_uid(it.value);
        } else if (it.type == kItemPresentationContextRq) {
            if (it.value.size() < 4) return fail(std::string("presentation-context item too short"));
            PresentationContextProposal pc;
            // Byte 0 is the context id; the three bytes after it are not read.
            pc.id = static_cast<uint8_t>(it.value[0]);
            auto subs = split_items(it.value.substr(4), "presentation-context item");
            if (!subs) return fail(subs.error());
            for (const auto& s : *subs) {
                // Unknown sub-item types are ignored; with several abstract syntax sub-items the
                // last one wins.
                if (s.type == kItemAbstractSyntax) pc.abstract_syntax = clean_uid(s.value);
                else if (s.type == kItemTransferSyntax) pc.transfer_syntaxes.push_back(clean_uid(s.value));
            }
            a.presentation_contexts.push_back(std::move(pc));
        } else if (it.type == kItemUserInformation) {
            auto ui = decode_user_info(it.value);
            if (!ui) return fail(ui.error());
            // A repeated user information item replaces the earlier one.
            a.user_info = std::move(*ui);
        }
        // Other item types are reserved; they are skipped.
    }
    return Pdu(std::move(a));
}

Result<Pdu, std::string> decode_ac(std::string_view b) {
    AssociateAc a;
    a.application_context.clear();
    auto items = decode_fixed(b, a, "A-ASSOCIATE-AC");
    if (!items) return fail(items.error());
    for (const auto& it : *items) {
        if (it.type == kItemApplicationContext) {
            a.application_context = clean_uid(it.value);
        } else if (it.type == kItemPresentationContextAc) {
            if (it.value.size() < 4) return fail(std::string("presentation-context item too short"));
            PresentationContextResult pc;
            pc.id = static_cast<uint8_t>(it.value[0]);
            // Byte 2 holds the result; with several transfer syntax sub-items the last one is
            // kept.
            pc.result = static_cast<uint8_t>(it.value[2]);
            auto subs = split_items(it.value.substr(4), "presentation-context item");
            if (!subs) return fail(subs.error());
            for (const auto& s : *subs)
                if (s.type == kItemTransferSyntax) pc.transfer_syntax = clean_uid(s.value);
            a.presentation_contexts.push_back(std::move(pc));
        } else if (it.type == kItemUserInformation) {
            auto ui = decode_user_info(it.value);
            if (!ui) return fail(ui.error());
            a.user_info = std::move(*ui);
        }
    }
    return Pdu(std::move(a));
}

Result<Pdu, std::string> decode_pdata(std::string_view b) {
    std::vector<PdvView> views;
    if (auto r = split_pdvs(b, views); !r) return fail(r.error());
    PData p;
    p.pdvs.reserve(views.size());
    // The PDV data is copied out, since the views point into `b`, which the PData must outlive.
    for (const auto& v : views) p.pdvs.push_back(Pdv{v.pc_id, v.is_command, v.is_last, std::string(v.data)});
    return Pdu(std::move(p));
}

}  // namespace

std::string encode_pdu(const Pdu& pdu) {
    // The body is built first because its size goes into the header.
    std::string body = std::visit([](const auto& v) { return body_of(v); }, pdu);
    std::string o;
    o.reserve(body.size() + kPduHeaderLength);
    put_u8(o, type_of(pdu));
    put_u8(o, 0);
    put_u32be(o, static_cast<uint32_t>(body.size()));
    o += body;
    return o;
}

// The 12-byte header of a P-DATA-TF PDU with a single PDV: for a value length of 100 the PDU
// length is 106 and the PDV length 102. The value itself is written separately by the caller.
std::string encode_single_pdv_header(uint8_t pc_id, bool is_command, bool is_last, uint32_t value_length) {
    std::string o;
    put_u8(o, static_cast<uint8_t>(PduType::PData));
    put_u8(o, 0);
    put_u32be(o, value_length + 6);
    put_u32be(o, value_length + 2);
    put_u8(o, pc_id);
    put_u8(o, pdv_control(is_command, is_last));
    return o;
}

Result<void, std::string> split_pdvs(std::string_view b, std::vector<PdvView>& out) {
    out.clear();
    size_t at = 0;
    while (at < b.size()) {
        if (b.size() - at < 4) return fail(std::string("truncated PDV item header"));
        uint32_t len = get_u32be(b, at);
        // A PDV length under 2 cannot hold its context id and control byte.
        if (len < 2) return fail(std::string("PDV item too short"));
        if (b.size() - at - 4 < len) return fail(std::string("PDV item length exceeds PDU"));
        uint8_t h = static_cast<uint8_t>(b[at + 5]);
        out.push_back(PdvView{static_cast<uint8_t>(b[at + 4]), (h & kPdvCommandBit) != 0, (h & kPdvLastBit) != 0,
                              b.substr(at + 6, len - 2)});
        at += 4 + static_cast<size_t>(len);
    }
    return {};
}

Result<Pdu, std::string> decode_pdu_body(uint8_t type, std::string_view body) {
    switch (static_cast<PduType>(type)) {
        case PduType::AssociateRq: return decode_rq(body);
        case PduType::AssociateAc: return decode_ac(body);
        case PduType::AssociateRj:
            // Each fixed-size PDU must have exactly a 4-byte body.
            if (body.size() != 4) return fail(std::string("invalid A-ASSOCIATE-RJ length"));
            return Pdu(AssociateRj{static_cast<uint8_t>(body[1]), static_cast<uint8_t>(body[2]),
                                   static_cast<uint8_t>(body[3])});
        case PduType::PData: return decode_pdata(body);
        case PduType::ReleaseRq:
            if (body.size() != 4) return fail(std::string("invalid A-RELEASE-RQ length"));
            return Pdu(ReleaseRq{});
        case PduType::ReleaseRp:
            if (body.size() != 4) return fail(std::string("invalid A-RELEASE-RP length"));
            return Pdu(ReleaseRp{});
        case PduType::Abort:
            if (body.size() != 4) return fail(std::string("invalid A-ABORT length"));
            return Pdu(Abort{static_cast<uint8_t>(body[2]), static_cast<uint8_t>(body[3])});
    }
    // Type bytes not listed above fall out of the switch and are kept as an UnknownPdu with a copy
    // of the body.
    return Pdu(UnknownPdu{type, std::string(body)});
}

Result<Pdu, std::string> decode_pdu(std::string_view bytes) {
    if (bytes.size() < kPduHeaderLength) return fail(std::string("truncated PDU header"));
    uint32_t len = get_u32be(bytes, 2);
    // The announced length must match the bytes given exactly; extra trailing bytes are rejected
    // as well as missing ones.
    if (bytes.size() - kPduHeaderLength != len) return fail(std::string("PDU length does not match its bytes"));
    return decode_pdu_body(static_cast<uint8_t>(bytes[0]), bytes.substr(kPduHeaderLength));
}

std::string describe_abort_source(const Abort& a) {
    switch (a.source) {
        case kAbortSourceServiceUser: return "ServiceUser";
        // Only a provider abort shows its reason; a user abort carries no reason text.
        case kAbortSourceServiceProvider: return "ServiceProvider(" + std::to_string(a.reason) + ")";
        default: return "Reserved(" + std::to_string(a.source) + ")";
    }
}

std::string_view pdu_kind_name(const Pdu& pdu) {
    static constexpr std::string_view names[] = {"A-ASSOCIATE-RQ", "A-ASSOCIATE-AC", "A-ASSOCIATE-RJ", "P-DATA-TF",
                                                 "A-RELEASE-RQ",   "A-RELEASE-RP",   "A-ABORT",        "unknown PDU"};
    // Names are picked by the variant's alternative index, so their order must follow the order of
    // Pdu's alternatives.
    return names[pdu.index()];
}

std::string describe_pdu(const Pdu& pdu) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, AssociateRq>) {
                return "AssociationRQ { calling_ae_title: " + util::debug_str(v.calling_ae) +
                       ", called_ae_title: " + util::debug_str(v.called_ae) +
                       ", presentation_contexts: " + std::to_string(v.presentation_contexts.size()) + " }";
            } else if constexpr (std::is_same_v<T, AssociateAc>) {
                return "AssociationAC { calling_ae_title: " + util::debug_str(v.calling_ae) +
                       ", called_ae_title: " + util::debug_str(v.called_ae) +
                       ", presentation_contexts: " + std::to_string(v.presentation_contexts.size()) + " }";
            } else if constexpr (std::is_same_v<T, AssociateRj>) {
                return "AssociationRJ { result: " + std::to_string(v.result) + ", source: " + std::to_string(v.source) +
                       ", reason: " + std::to_string(v.reason) + " }";
            } else if constexpr (std::is_same_v<T, PData>) {
                std::string s = "PData { data: [";
                for (size_t i = 0; i < v.pdvs.size(); ++i) {
                    const auto& d = v.pdvs[i];
                    if (i) s += ", ";
                    // P-DATA is described by context id, type, last flag and length only; the data
                    // bytes are never included.
                    s += "PDataValue { presentation_context_id: " + std::to_string(d.pc_id) +
                         ", value_type: " + (d.is_command ? "Command" : "Data") +
                         ", is_last: " + (d.is_last ? "true" : "false") + ", len: " + std::to_string(d.data.size()) +
                         " }";
                }
                return s + "] }";
            } else if constexpr (std::is_same_v<T, ReleaseRq>) {
                return "ReleaseRQ";
            } else if constexpr (std::is_same_v<T, ReleaseRp>) {
                return "ReleaseRP";
            } else if constexpr (std::is_same_v<T, Abort>) {
                return "AbortRQ { source: " + describe_abort_source(v) + " }";
            } else {
                return "Unknown { pdu_type: " + std::to_string(v.type) + ", len: " + std::to_string(v.body.size()) +
                       " }";
            }
        },
        pdu);
}

}  // namespace dravlin::dicom::net
