/*
 * Encodes bytes as padded standard base64, and decodes either padded standard text or unpadded
 * URL-safe text. Both decoders strip their padding, then share one strict routine that maps each
 * symbol through a 256-entry reverse table built at compile time from its alphabet. Decode
 * failures carry a message naming the offset of the bad symbol.
 */
#include "dravlin/util/base64.hpp"

#include <array>
#include <cstdint>

namespace dravlin::util {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr uint8_t kInvalid = 0xFF;

// Every byte outside the alphabet maps to kInvalid, and each symbol maps to its 6-bit index. Being
// constexpr, both tables are computed at compile time.
constexpr std::array<uint8_t, 256> reverse_table(std::string_view alphabet) {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
    return t;
}

constexpr auto kStandardReverse = reverse_table(kStandard);
constexpr auto kUrlSafeReverse = reverse_table(kUrlSafe);

std::string symbol_error(size_t offset) { return "invalid symbol at offset " + std::to_string(offset); }

// Decodes `text` (padding already removed) of the given symbols; a final group of 2 or 3
// symbols must leave its unused low bits zero.
Result<std::string, std::string> decode_symbols(std::string_view text, const std::array<uint8_t, 256>& rev) {
    // A single leftover symbol holds only 6 bits, which is not enough for a byte. Lengths with
    // remainder 2 or 3 are allowed and yield 1 or 2 bytes.
    if (text.size() % 4 == 1) return fail(std::string("invalid length"));
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        uint8_t v = rev[static_cast<unsigned char>(text[i])];
        if (v == kInvalid) return fail(symbol_error(i));
        // For "TQ": T=19 and Q=16 give 12 bits. The top 8 are 77 ('M'), leaving bits=4 with value
        // 0, so the input is accepted. Only the low bits+8 bits are ever read, so bits shifted out
        // of the 32-bit accumulator are never needed.
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Nonzero leftover bits would let two different texts decode to the same bytes, so they are
    // refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return fail("invalid last symbol at offset " + std::to_string(text.size() - 1));
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Each started group of 3 bytes becomes 4 symbols, so 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += kStandard[(v >> 18) & 63];
        out += kStandard[(v >> 12) & 63];
        out += kStandard[(v >> 6) & 63];
        out += kStandard[v & 63];
    }
    size_t rest = bytes.size() - i;
    // One trailing byte fills two symbols and two '='. Two trailing bytes fill three symbols and
    // one '='.
    if (rest == 1) {
        uint32_t v = byte(i) << 16;
        out += kStandard[(v >> 18) & 63];
        out += kStandard[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += kStandard[(v >> 18) & 63];
        out += kStandard[(v >> 12) & 63];
        out += kStandard[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Result<std::string, std::string> base64_decode(std::string_view text) {
    // Only padded text is accepted here.
    if (text.size() % 4 != 0) return fail(std::string("invalid length"));
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    std::string_view symbols = text.substr(0, text.size() - pad);
    // A third "=" or one inside the text is a symbol outside the alphabet.
    return decode_symbols(symbols, kStandardReverse);
}

// No '=' is stripped here, so any '=' fails as an invalid symbol.
Result<std::string, std::string> base64url_decode_unpadded(std::string_view text) {
    return decode_symbols(text, kUrlSafeReverse);
}

}  // namespace dravlin::util
