// Decoding (generic value and text) and encoding of the configuration types, all driven by the
// field tables of schema.hpp. Failures travel as JsonException inside and come out as
// JsonError at the boundary.

#include "dravlin/config/codec.hpp"

#include <limits>
#include <type_traits>

#include "dravlin/util/json_reader.hpp"
#include "dravlin/util/json_writer.hpp"
#include "dravlin/util/text.hpp"
#include "schema.hpp"

namespace dravlin::config {

namespace detail {

using util::Json;
using util::JsonError;
using util::JsonException;
using util::JsonTextReader;

// Each decoding and encoding failure leaves a codec as a JsonException carrying a JsonError. The
// four public functions at the end catch it and return it as a failure. Errors raised here from a
// generic value carry only their message, because there is no text to point into.
[[noreturn]] void throw_plain(std::string msg) { throw JsonException(JsonError(std::move(msg))); }
[[noreturn]] void throw_type(const Json& v, std::string_view expected) {
    throw_plain(util::invalid_type_message(util::describe_json(v), expected));
}

// Declared only. Each member type the schemas use needs a specialization with from_value,
// from_text and to_value, so a field of any other type fails to compile instead of being passed
// over.
template <class M, class Enable = void>
struct Codec;

// Picks the struct codec for every type whose Schema has a `fields` tuple.
template <class T, class = void>
struct has_schema : std::false_type {};
template <class T>
struct has_schema<T, std::void_t<decltype(Schema<T>::fields)>> : std::true_type {};

// Picks the enumeration codec for every type whose EnumInfo has a `names` table.
template <class T, class = void>
struct is_enum_type : std::false_type {};
template <class T>
struct is_enum_type<T, std::void_t<decltype(EnumInfo<T>::names)>> : std::true_type {};

// --- text -------------------------------------------------------------------------------------

// No configuration text has a use for NUL, and whatever takes a text as a C string sees it cut at
// the first one: a path would name another folder, a host "127.0.0.1\0evil" would reach the
// resolver as 127.0.0.1. One rule for every text field; `expecting_no_nul` only names the kind.
struct NoNulText {
    static std::string message(std::string_view s, std::string_view expecting_no_nul) {
        return util::invalid_value_message(util::describe_json_string(s), expecting_no_nul);
    }
    // Takes the string out of the value it was handed (the value was taken over) instead of
    // copying it. A non-string fails as a type error, and a string holding NUL fails as a value
    // error.
    static std::string from_value(Json&& v, std::string_view expecting, std::string_view expecting_no_nul) {
        if (!v.is_string()) throw_type(v, expecting);
        std::string& s = v.get_ref<std::string&>();
        if (s.find('\0') != std::string::npos) throw_plain(message(s, expecting_no_nul));
        return std::move(s);
    }
    // Both failures go through the reader, so the error carries the reader's position in the text.
    static std::string from_text(JsonTextReader& r, std::string_view expecting, std::string_view expecting_no_nul) {
        std::string s = r.read_string(expecting);
        if (s.find('\0') != std::string::npos) r.fail(message(s, expecting_no_nul));
        return s;
    }
};

template <>
struct Codec<std::string> {
    static constexpr std::string_view expecting = "a string";
    static constexpr std::string_view expecting_no_nul = "a string without NUL characters";
    static void from_value(Json&& v, std::string& out) {
        out = NoNulText::from_value(std::move(v), expecting, expecting_no_nul);
    }
    static void from_text(JsonTextReader& r, std::string& out) {
        out = NoNulText::from_text(r, expecting, expecting_no_nul);
    }
    static Json to_value(const std::string& v) { return Json(v); }
};

// --- path -------------------------------------------------------------------------------------

template <>
struct Codec<fs::path> {
    // Paths share the string rule. `expecting` names the kind in errors, as in "expected path
    // string".
    static constexpr std::string_view expecting = "path string";
    static constexpr std::string_view expecting_no_nul = "a path without NUL characters";
    static void from_value(Json&& v, fs::path& out) {
        out = fs::path(NoNulText::from_value(std::move(v), expecting, expecting_no_nul));
    }
    static void from_text(JsonTextReader& r, fs::path& out) {
        out = fs::path(NoNulText::from_text(r, expecting, expecting_no_nul));
    }
    // A JSON text can only hold UTF-8, so a path whose native bytes are not UTF-8 throws.
    // encode_json turns that into the failure that serialize reports.
    static Json to_value(const fs::path& v) {
        if (!util::is_valid_utf8(v.native())) throw_plain("path contains invalid UTF-8 characters");
        return Json(v.native());
    }
};

// --- bool -------------------------------------------------------------------------------------

template <>
struct Codec<bool> {
    static constexpr std::string_view expecting = "a boolean";
    static void from_value(Json&& v, bool& out) {
        if (!v.is_boolean()) throw_type(v, expecting);
        out = v.get<bool>();
    }
    // Only the literals true and false are accepted. A number such as 1 or a string "true" fails
    // with "expected a boolean", because no value changes kind.
    static void from_text(JsonTextReader& r, bool& out) {
        char c = r.peek_value();
        if (c == 't') {
            r.eat();
            r.parse_ident("rue");
            out = true;
            return;
        }
        if (c == 'f') {
            r.eat();
            r.parse_ident("alse");
            out = false;
            return;
        }
        throw JsonException(r.peek_invalid_type(expecting));
    }
    static Json to_value(bool v) { return Json(v); }
};

// --- unsigned integers --------------------------------------------------------------------------

template <class U>
struct UnsignedName;
// These short names appear in errors, for example "expected u16" for a port.
template <>
struct UnsignedName<uint16_t> {
    static constexpr std::string_view value = "u16";
};
template <>
struct UnsignedName<uint32_t> {
    static constexpr std::string_view value = "u32";
};
template <>
struct UnsignedName<uint64_t> {
    static constexpr std::string_view value = "u64";
};

// bool is an unsigned integral type too, so it is excluded here; otherwise this specialization
// would be ambiguous with Codec<bool>.
template <class U>
struct Codec<U, std::enable_if_t<std::is_integral_v<U> && std::is_unsigned_v<U> && !std::is_same_v<U, bool>>> {
    static constexpr std::string_view expecting = UnsignedName<U>::value;
    // The bound is widened to uint64_t, so the value can be compared before any narrowing. For a
    // uint16_t port the bound is 65535, so 70000 fails.
    static constexpr uint64_t max = std::numeric_limits<U>::max();

    // An unsigned number is checked against `max` before the cast. A negative number fails in the
    // signed branch. A float such as 80.0 is neither kind of integer, so it falls through to the
    // type error.
    static void from_value(Json&& v, U& out) {
        if (v.is_number_unsigned()) {
            uint64_t n = v.get<uint64_t>();
            if (n > max) throw_plain(util::invalid_value_message(util::describe_json_unsigned(n), expecting));
            out = static_cast<U>(n);
            return;
        }
        if (v.is_number_integer()) {
            // A value built in memory may hold a non-negative integer as signed.
            int64_t n = v.get<int64_t>();
            if (n < 0 || static_cast<uint64_t>(n) > max)
                throw_plain(util::invalid_value_message(util::describe_json_signed(n), expecting));
            out = static_cast<U>(n);
            return;
        }
        throw_type(v, expecting);
    }
    // The reader checks the number against `max` while reading, so the cast keeps every digit it
    // returns.
    static void from_text(JsonTextReader& r, U& out) { out = static_cast<U>(r.read_unsigned(max, expecting)); }
    // The value is widened again so that the generic value holds it as an unsigned number whatever
    // U is.
    static Json to_value(U v) { return Json(static_cast<uint64_t>(v)); }
};

// --- enumerations -----------------------------------------------------------------------------

template <class E>
struct Codec<E, std::enable_if_t<is_enum_type<E>::value>> {
    // Position i in `names` is enumerator i (match casts the index back to the enumerator), so the
    // table's order must follow the enumeration's declaration.
    static constexpr auto& names = EnumInfo<E>::names;

    // Exact, case-sensitive comparison with each name in turn. "Both" does not match "both".
    static bool match(std::string_view name, E& out) {
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                out = static_cast<E>(i);
                return true;
            }
        }
        return false;
    }
    // The error lists every accepted name after the one that was given.
    static std::string unknown(std::string_view name) {
        return util::unknown_variant_message(name, names.data(), names.size());
    }

    // Two forms are accepted: "both" and the one-member map {"both": null}. A map with another
    // count of members, an unknown name, or a member value other than null fails.
    static void from_value(Json&& v, E& out) {
        if (v.is_string()) {
            if (!match(v.get_ref<const std::string&>(), out)) throw_plain(unknown(v.get_ref<const std::string&>()));
            return;
        }
        if (v.is_object()) {
            if (v.size() != 1) throw_plain(util::invalid_value_message("map", "map with a single key"));
            auto it = v.begin();
            if (!match(it.key(), out)) throw_plain(unknown(it.key()));
            if (!it.value().is_null()) throw_type(it.value(), "unit");
            return;
        }
        throw_type(v, "string or map");
    }

    // The text form follows the same rules as from_value, but every failure is reported at the
    // reader's position.
    static void from_text(JsonTextReader& r, E& out) {
        char c = r.peek_value();
        if (c == '"') {
            r.eat();
            std::string name = r.parse_string();
            if (!match(name, out)) r.fail(unknown(name));
            return;
        }
        if (c != '{') r.peek_fail("expected value");
        // {"name": null}, the one-member form.
        r.enter();
        r.eat();
        // An empty object {} fails as "expected value", and a key that is not a string fails
        // before any name is looked up.
        auto k = r.peek_ws();
        if (!k) r.peek_fail("EOF while parsing an object");
        if (*k == '}') r.peek_fail("expected value");
        if (*k != '"') r.peek_fail("key must be a string");
        r.eat();
        std::string name = r.parse_string();
        // The name is checked before the colon is read, so an unknown name is reported at the key
        // itself.
        if (!match(name, out)) r.fail(unknown(name));
        r.object_colon();
        if (r.peek_value() == 'n') {
            r.eat();
            r.parse_ident("ull");
        } else {
            throw JsonException(r.peek_invalid_type("unit"));
        }
        // After the null only the closing brace may come. {"both": null, "x": 1} fails as
        // "expected value".
        auto end = r.peek_ws();
        if (!end) r.fail("EOF while parsing an object");
        if (*end != '}') r.fail("expected value");
        r.eat();
        r.leave();
    }

    // Encoding always writes the plain string form, never the map form.
    static Json to_value(E v) { return Json(std::string(names[static_cast<size_t>(v)])); }
};

// --- lists ------------------------------------------------------------------------------------

template <class E>
struct Codec<std::vector<E>> {
    static constexpr std::string_view expecting = "a sequence";
    static void from_value(Json&& v, std::vector<E>& out) {
        if (!v.is_array()) throw_type(v, expecting);
        // The list is emptied first, so a decoded list replaces the default instead of being
        // appended to it.
        out.clear();
        out.reserve(v.size());
        for (auto& el : v) {
            // Each element starts from a default value of E, so an element that is a struct fills
            // in its own defaults. The first element that fails ends the whole decode.
            E e{};
            Codec<E>::from_value(std::move(el), e);
            out.push_back(std::move(e));
        }
    }
    // next_element reports whether another element follows, with `first` telling it whether a
    // separator is due. The eat after the loop takes the closing bracket.
    static void from_text(JsonTextReader& r, std::vector<E>& out) {
        if (r.peek_value() != '[') throw JsonException(r.peek_invalid_type(expecting));
        r.enter();
        r.eat();
        out.clear();
        bool first = true;
        while (r.next_element(first)) {
            E e{};
            Codec<E>::from_text(r, e);
            out.push_back(std::move(e));
        }
        r.eat();
        r.leave();
    }
    static Json to_value(const std::vector<E>& v) {
        Json arr = Json::array();
        for (const auto& e : v) arr.push_back(Codec<E>::to_value(e));
        return arr;
    }
};

// --- optional values --------------------------------------------------------------------------

template <class E>
struct Codec<std::optional<E>> {
    // Null clears the optional. Any other value must decode as E, so a null reaching a field that
    // is not optional fails in E's own codec.
    static void from_value(Json&& v, std::optional<E>& out) {
        if (v.is_null()) {
            out.reset();
            return;
        }
        E e{};
        Codec<E>::from_value(std::move(v), e);
        out = std::move(e);
    }
    // At the end of the input no null can follow, so E's codec runs and reports the end of the
    // input itself.
    static void from_text(JsonTextReader& r, std::optional<E>& out) {
        auto c = r.peek_ws();
        if (c && *c == 'n') {
            r.eat();
            r.parse_ident("ull");
            out.reset();
            return;
        }
        E e{};
        Codec<E>::from_text(r, e);
        out = std::move(e);
    }
    // An absent value is encoded as null, so every key of a struct is written, optional ones
    // included.
    static Json to_value(const std::optional<E>& v) { return v ? Codec<E>::to_value(*v) : Json(nullptr); }
};

// --- configuration types ----------------------------------------------------------------------

template <class Tuple, class F>
void for_each_field(const Tuple& fields, F&& f) {
    // A comma fold evaluates left to right, so `i` is each field's position in the schema tuple,
    // and fields are visited in that order.
    std::apply([&](const auto&... fd) {
        size_t i = 0;
        (f(fd, i++), ...);
    }, fields);
}

template <class T>
struct Codec<T, std::enable_if_t<has_schema<T>::value>> {
    static constexpr size_t count = std::tuple_size_v<std::decay_t<decltype(Schema<T>::fields)>>;

    // Used in type errors, for example "expected struct AuthConfig".
    static std::string expecting() { return "struct " + std::string(Schema<T>::name); }
    // Used when an array is too short, for example "struct AuthConfig with 3 elements".
    static std::string length_text() {
        return "struct " + std::string(Schema<T>::name) + " with " + std::to_string(count) + " elements";
    }

    // The first required field not seen, in declared order.
    static std::optional<std::string_view> first_missing(const std::array<bool, count>& seen) {
        std::optional<std::string_view> missing;
        for_each_field(Schema<T>::fields, [&](const auto& fd, size_t i) {
            if (!missing && fd.required && !seen[i]) missing = fd.key;
        });
        return missing;
    }

    // Every member is compared with every key in the schema. A key that no field has matches
    // nothing and is ignored. A value that matches is moved out of `v` into the member.
    static void from_value(Json&& v, T& out) {
        if (v.is_object()) {
            // Marks which fields appeared, indexed like the schema tuple, so that missing required
            // fields can be found afterwards. Absent optional fields keep the value that `out`
            // already holds.
            std::array<bool, count> seen{};
            for (auto it = v.begin(); it != v.end(); ++it) {
                const std::string& key = it.key();
                for_each_field(Schema<T>::fields, [&](const auto& fd, size_t i) {
                    if (fd.key != key) return;
                    using M = std::decay_t<decltype(out.*(fd.member))>;
                    Codec<M>::from_value(std::move(it.value()), out.*(fd.member));
                    seen[i] = true;
                });
            }
            // Only the first missing required field, in schema order, is named, even when several
            // are absent.
            if (auto m = first_missing(seen)) throw_plain(util::missing_field_message(*m));
            return;
        }
        // Element i fills field i. When the array is short, trailing optional fields keep their
        // defaults, and the first required field beyond the end fails with its index. For
        // AuthConfig, ["u","r"] fails at 2 with "struct AuthConfig with 3 elements".
        if (v.is_array()) {
            const size_t len = v.size();
            for_each_field(Schema<T>::fields, [&](const auto& fd, size_t i) {
                using M = std::decay_t<decltype(out.*(fd.member))>;
                if (i < len) {
                    Codec<M>::from_value(std::move(v[i]), out.*(fd.member));
                } else if (fd.required) {
                    throw_plain(util::invalid_length_message(i, length_text()));
                }
            });
            // This runs after the fields are decoded, so an error inside the first `count`
            // elements is reported before the array's excess length.
            if (len > count) throw_plain(util::invalid_length_message(len, "fewer elements in array"));
            return;
        }
        throw_type(v, expecting());
    }

    static void from_text(JsonTextReader& r, T& out) {
        char c = r.peek_value();
        if (c == '{') {
            r.enter();
            r.eat();
            std::array<bool, count> seen{};
            bool first = true;
            // Yields each key until the object ends.
            while (auto key = r.next_key(first)) {
                bool known = false;
                for_each_field(Schema<T>::fields, [&](const auto& fd, size_t i) {
                    // Once a field has matched, later fields are skipped for this key, so one key
                    // decodes into at most one member.
                    if (known || fd.key != *key) return;
                    known = true;
                    // A known key given twice fails at its second occurrence. An unknown key may
                    // repeat, since it is only ever skipped.
                    if (seen[i]) r.fail(util::duplicate_field_message(fd.key));
                    seen[i] = true;
                    r.object_colon();
                    using M = std::decay_t<decltype(out.*(fd.member))>;
                    Codec<M>::from_text(r, out.*(fd.member));
                });
                if (!known) {
                    // The colon and the whole value are consumed, whatever kind of value it is, so
                    // the keys that follow are read in step.
                    r.object_colon();
                    r.skip_value();
                }
            }
            // The required fields are checked before the closing brace is taken.
            if (auto m = first_missing(seen)) r.fail(util::missing_field_message(*m));
            r.eat();
            r.leave();
            return;
        }
        // Same rule as the array form in from_value: fields are filled in order, and a missing
        // required element fails with its index. end_seq finishes the array after the last field.
        if (c == '[') {
            r.enter();
            r.eat();
            bool first = true;
            for_each_field(Schema<T>::fields, [&](const auto& fd, size_t i) {
                using M = std::decay_t<decltype(out.*(fd.member))>;
                if (r.next_element(first)) {
                    Codec<M>::from_text(r, out.*(fd.member));
                } else if (fd.required) {
                    r.fail(util::invalid_length_message(i, length_text()));
                }
            });
            r.end_seq();
            r.leave();
            return;
        }
        throw JsonException(r.peek_invalid_type(expecting()));
    }

    // Each schema field becomes a member under its key, with absent optionals as null. A path that
    // is not UTF-8 throws out of here.
    static Json to_value(const T& v) {
        Json obj = Json::object();
        for_each_field(Schema<T>::fields, [&](const auto& fd, size_t) {
            using M = std::decay_t<decltype(v.*(fd.member))>;
            obj[std::string(fd.key)] = Codec<M>::to_value(v.*(fd.member));
        });
        return obj;
    }
};

}  // namespace detail

// `out` starts from its member initializers, so every key that decoding does not set keeps its
// default.
template <class T>
util::Result<T, util::JsonError> decode_json(util::Json value) {
    try {
        T out{};
        detail::Codec<T>::from_value(std::move(value), out);
        return out;
    } catch (util::JsonException& e) {
        return util::fail(std::move(e.error()));
    }
}

// r.end() runs after the value, so text that goes on past the value fails instead of being
// ignored.
template <class T>
util::Result<T, util::JsonError> decode_json_text(std::string_view text) {
    try {
        util::JsonTextReader r(text);
        T out{};
        detail::Codec<T>::from_text(r, out);
        r.end();
        return out;
    } catch (util::JsonException& e) {
        return util::fail(std::move(e.error()));
    }
}

template <class T>
util::Result<util::Json, util::JsonError> encode_json(const T& value) {
    try {
        return detail::Codec<T>::to_value(value);
    } catch (util::JsonException& e) {
        return util::fail(std::move(e.error()));
    }
}

// A failure to encode is returned as it is. Otherwise the value is written with the pretty layout
// used for the configuration file.
template <class T>
util::Result<std::string, util::JsonError> encode_json_text(const T& value) {
    auto v = encode_json(value);
    if (!v) return util::fail(std::move(v).error());
    return util::write_json_pretty(*v);
}

// The templates are defined only in this file, so every type that other files decode or encode
// must be instantiated here.
#define DRAVLIN_CONFIG_CODEC(T)                                                          \
    template util::Result<T, util::JsonError> decode_json<T>(util::Json);                \
    template util::Result<T, util::JsonError> decode_json_text<T>(std::string_view);     \
    template util::Result<util::Json, util::JsonError> encode_json<T>(const T&);         \
    template util::Result<std::string, util::JsonError> encode_json_text<T>(const T&);

DRAVLIN_CONFIG_CODEC(ServiceConfig)
DRAVLIN_CONFIG_CODEC(CloudConfig)
DRAVLIN_CONFIG_CODEC(AuthConfig)
DRAVLIN_CONFIG_CODEC(InputsConfig)
DRAVLIN_CONFIG_CODEC(WatchFolder)
DRAVLIN_CONFIG_CODEC(DicomScpConfig)
DRAVLIN_CONFIG_CODEC(OutputsConfig)
DRAVLIN_CONFIG_CODEC(FolderOutputConfig)
DRAVLIN_CONFIG_CODEC(DicomScuDestination)
DRAVLIN_CONFIG_CODEC(BehaviorConfig)
DRAVLIN_CONFIG_CODEC(SyncConfig)
DRAVLIN_CONFIG_CODEC(DeliveryConfig)
DRAVLIN_CONFIG_CODEC(IntegrationsConfig)
DRAVLIN_CONFIG_CODEC(ElektaDicomEndpoint)
DRAVLIN_CONFIG_CODEC(ElektaMonacoConfig)
DRAVLIN_CONFIG_CODEC(OutputMode)
DRAVLIN_CONFIG_CODEC(DetectionSource)
DRAVLIN_CONFIG_CODEC(DetectionConfidence)
DRAVLIN_CONFIG_CODEC(ElektaDeliveryStrategy)

#undef DRAVLIN_CONFIG_CODEC

// --- ServiceConfig shortcuts and enum names -----------------------------------------------------

util::Result<ServiceConfig, util::JsonError> ServiceConfig::deserialize(util::Json value) {
    return decode_json<ServiceConfig>(std::move(value));
}

util::Result<ServiceConfig, util::JsonError> ServiceConfig::deserialize_text(std::string_view text) {
    return decode_json_text<ServiceConfig>(text);
}

util::Result<util::Json, util::JsonError> ServiceConfig::serialize() const { return encode_json(*this); }

util::Result<std::string, util::JsonError> ServiceConfig::to_json_text() const { return encode_json_text(*this); }

// Both functions index their table by the enumerator's value: `names` gives the JSON text form and
// `variants` gives the name shown in log fields.
#define DRAVLIN_ENUM_NAMES(E)                                                                             \
    std::string_view to_json_name(E v) { return detail::EnumInfo<E>::names[static_cast<size_t>(v)]; }    \
    std::string_view variant_name(E v) { return detail::EnumInfo<E>::variants[static_cast<size_t>(v)]; }

DRAVLIN_ENUM_NAMES(OutputMode)
DRAVLIN_ENUM_NAMES(DetectionSource)
DRAVLIN_ENUM_NAMES(DetectionConfidence)
DRAVLIN_ENUM_NAMES(ElektaDeliveryStrategy)

#undef DRAVLIN_ENUM_NAMES

}  // namespace dravlin::config
