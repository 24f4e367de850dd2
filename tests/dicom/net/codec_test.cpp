// PDU codec, command-set readers and builders, and the receiver's small pure helpers.

#include <gtest/gtest.h>

#include "dravlin/dicom/net/command.hpp"
#include "dravlin/dicom/net/pdu.hpp"
#include "dravlin/dicom/net/scp.hpp"

namespace net = dravlin::dicom::net;
using namespace std::string_literals;

namespace {

// Two bytes, least significant first, as command elements are written.
std::string le16(uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
// Four bytes, least significant first, one shift of 8 bits per byte.
std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
}
// A command element in implicit VR little endian: group, element, 4-byte length, value. len lets a
// test declare a length unlike the value's size. Example: elem(0, 0x0110, le16(7)) gives 00 00 10
// 01 02 00 00 00 07 00.
std::string elem(uint16_t group, uint16_t element, std::string value, std::optional<uint32_t> len = std::nullopt) {
    return le16(group) + le16(element) + le32(len.value_or(static_cast<uint32_t>(value.size()))) + value;
}

}  // namespace

TEST(PduCodec, AssociateRqRoundTripsAndTrimsPadding) {
    net::AssociateRq rq;
    rq.called_ae = "DRAVLIN";
    rq.calling_ae = "STORESCU";
    rq.presentation_contexts = {{1, "1.2.840.10008.1.1", {"1.2.840.10008.1.2"}},
                                {3, "1.2.840.10008.5.1.4.1.1.2", {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}}};
    rq.user_info.max_pdu_length = 16384;
    rq.user_info.implementation_class_uid = "1.2.3";
    rq.user_info.implementation_version_name = "X";
    rq.user_info.roles = {{"1.2.840.10008.5.1.4.1.1.2", true, false}};
    std::string bytes = net::encode_pdu(rq);
    // The first byte is the PDU type, 0x01 for A-ASSOCIATE-RQ.
    EXPECT_EQ(bytes[0], 0x01);
    auto back = net::decode_pdu(bytes);
    ASSERT_TRUE(back) << back.error();
    auto& r = std::get<net::AssociateRq>(*back);
    // AE titles travel in fixed 16-byte fields, padded with spaces; decoding trims them back.
    EXPECT_EQ(r.called_ae, "DRAVLIN");
    EXPECT_EQ(r.calling_ae, "STORESCU");
    // The test never set the application context, so this checks the default the request carries,
    // the standard DICOM one.
    EXPECT_EQ(r.application_context, "1.2.840.10008.3.1.1.1");
    ASSERT_EQ(r.presentation_contexts.size(), 2u);
    EXPECT_EQ(r.presentation_contexts[1].id, 3);
    EXPECT_EQ(r.presentation_contexts[1].transfer_syntaxes,
              (std::vector<std::string>{"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}));
    EXPECT_EQ(r.user_info.max_pdu_length, 16384u);
    EXPECT_EQ(r.user_info.implementation_class_uid, "1.2.3");
    ASSERT_EQ(r.user_info.roles.size(), 1u);
    EXPECT_TRUE(r.user_info.roles[0].scu_role);
}

TEST(PduCodec, SmallPdusRoundTrip) {
    net::AssociateAc ac;
    ac.presentation_contexts = {{1, 0, "1.2.840.10008.1.2"}, {3, 4, "1.2.840.10008.1.2"}};
    // A maximum PDU length of 0 must round-trip as is.
    ac.user_info.max_pdu_length = 0;
    auto a = net::decode_pdu(net::encode_pdu(ac));
    ASSERT_TRUE(a);
    // A result of 4 (transfer syntaxes not supported) survives encoding next to an accepted
    // context with result 0.
    EXPECT_EQ(std::get<net::AssociateAc>(*a).presentation_contexts[1].result, 4);

    // Fields are result, source and reason, in that order.
    auto rj = net::decode_pdu(net::encode_pdu(net::AssociateRj{1, 1, 3}));
    ASSERT_TRUE(rj);
    EXPECT_EQ(std::get<net::AssociateRj>(*rj).reason, 3);

    net::PData p;
    // Fields are context id, command flag, last flag and data. The second PDV has no data and
    // carries only the last flag.
    p.pdvs = {{1, true, false, "abc"}, {1, false, true, ""}};
    auto pd = net::decode_pdu(net::encode_pdu(p));
    ASSERT_TRUE(pd);
    auto& pdvs = std::get<net::PData>(*pd).pdvs;
    ASSERT_EQ(pdvs.size(), 2u);
    EXPECT_TRUE(pdvs[0].is_command);
    EXPECT_FALSE(pdvs[0].is_last);
    EXPECT_EQ(pdvs[0].data, "abc");
    EXPECT_TRUE(pdvs[1].is_last);
    // The describing text gives each PDV's length, not its bytes.
    EXPECT_EQ(net::describe_pdu(*pd),
              "PData { data: [PDataValue { presentation_context_id: 1, value_type: Command, is_last: false, len: 3 }, "
              "PDataValue { presentation_context_id: 1, value_type: Data, is_last: true, len: 0 }] }");

    // Type 0x05, one reserved byte, a 4-byte big-endian length of 4, and 4 reserved zero bytes.
    EXPECT_EQ(net::encode_pdu(net::ReleaseRq{}), "\x05\0\0\0\0\x04\0\0\0\0"s);
    auto ab = net::decode_pdu(net::encode_pdu(net::Abort{2, 6}));
    ASSERT_TRUE(ab);
    // Source 2 is named ServiceProvider, with the reason in parentheses.
    EXPECT_EQ(net::describe_abort_source(std::get<net::Abort>(*ab)), "ServiceProvider(6)");
    // An unknown type still decodes as a PDU carrying its type and length, not as an error.
    auto unk = net::decode_pdu("\x09\0\0\0\0\x02xy"s);
    ASSERT_TRUE(unk);
    EXPECT_EQ(net::describe_pdu(*unk), "Unknown { pdu_type: 9, len: 2 }");
}

TEST(PduCodec, MalformedBodiesAreErrorsNotCrashes) {
    // PDV length past the end, PDV shorter than its header, item length past the end, wrong fixed sizes.
    EXPECT_FALSE(net::decode_pdu_body(0x04, "\0\0\0\x10\x01\x03"s));
    // An item length of 1 leaves no room for the 2-byte header of context id and control byte.
    EXPECT_FALSE(net::decode_pdu_body(0x04, "\0\0\0\x01\x01"s));
    std::string rq = net::encode_pdu(net::AssociateRq{});
    // Drops the 6-byte PDU header so the body can be given to decode_pdu_body.
    rq = rq.substr(6);
    // The body's fixed part (version, reserved, two 16-byte AE titles, 32 reserved bytes) is 68
    // bytes. The application context item's big-endian length is at offsets 70 and 71, and this
    // raises its low byte to 127.
    rq[68 + 3] = static_cast<char>(0x7f);  // application context item claims more bytes than remain
    EXPECT_FALSE(net::decode_pdu_body(0x01, rq));
    // 60 bytes is shorter than the 68-byte fixed part.
    EXPECT_FALSE(net::decode_pdu_body(0x01, std::string(60, '\0')));
    // A release body must be exactly 4 bytes.
    EXPECT_FALSE(net::decode_pdu_body(0x05, std::string(3, '\0')));
    // The header declares 5 bytes of body, but only 4 follow.
    EXPECT_FALSE(net::decode_pdu("\x05\0\0\0\0\x05\0\0\0\0"s));
}

TEST(CommandRead, U16WalkFollowsTheRules) {
    // Layout: group length, a group 8 element sharing element number 0x0100, then (0000,0100) =
    // 0x0030 and (0000,0110) = 7. Elements are skipped by their declared lengths.
    std::string cmd = elem(0, 0x0000, le32(10)) + elem(8, 0x0100, "zz") + elem(0, 0x0100, le16(0x0030)) +
                      elem(0, 0x0110, le16(7));
    EXPECT_EQ(net::read_command_u16(cmd, 0x0100), 0x0030);  // group 8 element skipped
    EXPECT_EQ(net::read_command_u16(cmd, 0x0110), 7);
    EXPECT_EQ(net::read_command_u16(cmd, 0x0900), std::nullopt);
    // Value length ignored: 4 declared, first two bytes taken.
    EXPECT_EQ(net::read_command_u16(elem(0, 0x0900, le32(0xA700)), 0x0900), 0xA700);
    // 9 bytes: header plus one value byte.
    EXPECT_EQ(net::read_command_u16(elem(0, 0x0900, "\x01"), 0x0900), std::nullopt);
    // Empty input has no element to match.
    EXPECT_EQ(net::read_command_u16("", 0x0900), std::nullopt);
    // A non-matching element whose length runs past the end ends the walk.
    EXPECT_EQ(net::read_command_u16(elem(0, 0x0002, "", 1000) + elem(0, 0x0900, le16(1)), 0x0900), std::nullopt);
    // A matching one still yields its first two bytes.
    EXPECT_EQ(net::read_command_u16(elem(0, 0x0900, le16(0xB000), 1000), 0x0900), 0xB000);
}

TEST(CommandRead, UidAndErrorComment) {
    EXPECT_EQ(net::read_command_uid(elem(0, 0x1000, "1.2.3\0"s), 0x1000), "1.2.3");
    // Trailing spaces and NULs are trimmed as well as the pad NUL.
    EXPECT_EQ(net::read_command_uid(elem(0, 0x1000, "1.2 \0 "s), 0x1000), "1.2");
    // A present but empty UID reads as "", kept apart from an absent one.
    EXPECT_EQ(net::read_command_uid(elem(0, 0x1000, ""), 0x1000), "");
    // These bytes are not returned as a UID text.
    EXPECT_EQ(net::read_command_uid(elem(0, 0x1000, "\xff\xfe"), 0x1000), std::nullopt);
    // Whole value must lie inside: a truncated one is walked over.
    EXPECT_EQ(net::read_command_uid(elem(0, 0x1000, "1.2", 8), 0x1000), std::nullopt);
    EXPECT_EQ(net::read_error_comment(elem(0, 0x0902, "  disk full  \0"s)), "disk full");
    // Unlike a UID, an error comment whose declared length of 100 runs past the end yields the
    // bytes present.
    EXPECT_EQ(net::read_error_comment(elem(0, 0x0902, "abc", 100)), "abc");
    // With no (0000,0902) element there is no comment.
    EXPECT_EQ(net::read_error_comment(elem(0, 0x0900, le16(0))), std::nullopt);
}

TEST(CommandBuild, ResponsesHaveTheExactLayout) {
    std::string echo = net::build_c_echo_rsp(7);
    // 78 bytes: group length 12, the Verification class element 26, and four 10-byte two-byte
    // elements (command field, id responded to, data set type, status).
    ASSERT_EQ(echo.size(), 78u);
    // The group length counts every byte after its own 12-byte element: 78 − 12 = 66.
    EXPECT_EQ(net::read_command_u16(echo, 0x0000), 66);
    // 0x8030 is the C-ECHO-RSP command field.
    EXPECT_EQ(net::read_command_u16(echo, 0x0100), 0x8030);
    EXPECT_EQ(net::read_command_u16(echo, 0x0120), 7);
    // Data set type 0x0101 means no data set follows.
    EXPECT_EQ(net::read_command_u16(echo, 0x0800), 0x0101);
    EXPECT_EQ(net::read_command_u16(echo, 0x0900), 0x0000);
    // The class element comes right after the group length, its 17-character UID padded with a NUL
    // to 18 bytes.
    EXPECT_EQ(echo.substr(12, 8 + 18), elem(0, 0x0002, "1.2.840.10008.1.1\0"s));

    std::string st = net::build_c_store_rsp(3, "1.2.840.10008.5.1.4.1.1.2", "1.2.3.4.5", 0xA700);
    // The response ends with the affected instance UID, padded to 10 bytes: an 8-byte header plus
    // 10 is 18.
    EXPECT_EQ(st.substr(st.size() - 18), elem(0, 0x1000, "1.2.3.4.5\0"s));
    EXPECT_EQ(net::read_command_u16(st, 0x0000), st.size() - 12);
    // 0x8001 is the C-STORE-RSP command field.
    EXPECT_EQ(net::read_command_u16(st, 0x0100), 0x8001);
    EXPECT_EQ(net::read_command_u16(st, 0x0900), 0xA700);

    std::string rq = net::build_c_echo_rq(1);
    // 68 bytes: the response's layout without the 10-byte status element.
    EXPECT_EQ(rq.size(), 68u);
    std::string srq = net::build_c_store_rq(1, "1.2.840.10008.5.1.4.1.1.2", "1.2.3.4");
    EXPECT_EQ(srq.size(), 68u + 26 + 8);
    EXPECT_EQ(net::read_command_u16(srq, 0x0000), srq.size() - 12);
    EXPECT_EQ(net::read_command_uid(srq, 0x1000), "1.2.3.4");
}

TEST(ScpHelpers, UnknownStemHashesOnlyTheFirst1024Bytes) {
    // Empty input still yields a stem: "unknown_" followed by 16 hex digits.
    EXPECT_EQ(net::unknown_instance_stem(""), "unknown_cbf29ce484222325");
    EXPECT_EQ(net::unknown_instance_stem("a"), "unknown_af63dc4c8601ec8c");
    std::string a(2000, 'x'), b(a);
    b[1500] = 'y';
    // Bytes after the first 1024 do not change the stem, so a change at 1500 gives the same name.
    EXPECT_EQ(net::unknown_instance_stem(a), net::unknown_instance_stem(b));
    b[10] = 'y';
    // A change inside the first 1024 bytes gives another stem.
    EXPECT_NE(net::unknown_instance_stem(a), net::unknown_instance_stem(b));
    // Implicit VR little endian.
    EXPECT_EQ(net::default_transfer_syntax(), "1.2.840.10008.1.2");
}

TEST(ScpHelpers, ErrorTextsAndAccessControl) {
    EXPECT_EQ(net::ScpError::bind("0.0.0.0:11116", "Address already in use (os error 98)").display(),
              "Failed to bind SCP listener on 0.0.0.0:11116: Address already in use (os error 98)");
    EXPECT_EQ(net::ScpError::io("x").display(), "IO error: x");
    EXPECT_EQ(net::ScpError::association("x").display(), "Association error: x");
    EXPECT_EQ(net::ScpError::channel_send().display(), "Channel send error");
    EXPECT_EQ(net::ScpError::staging("x").display(), "Failed to write DICOM file to staging: x");
    EXPECT_EQ(net::ScpError::encode("x").display(), "Failed to encode DICOM Part-10 file meta: x");

    // An empty allowlist accepts any calling AE, whatever called title is passed.
    net::ScpAccessControl any({});
    EXPECT_EQ(any.check_calling_ae("ME", "whoever", "OTHER"), std::nullopt);
    net::ScpAccessControl one({"STORESCU"});
    // Only the calling title is checked: NOTME as called title is still accepted.
    EXPECT_EQ(one.check_calling_ae("ME", "STORESCU", "NOTME"), std::nullopt);
    // Matching is case-sensitive. A refusal returns reject reason 3.
    EXPECT_EQ(one.check_calling_ae("ME", "storescu", "ME"), uint8_t{3});
    // Entries are compared as given: a leading space in the list keeps STORESCU from matching.
    net::ScpAccessControl padded({" STORESCU"});
    EXPECT_EQ(padded.check_calling_ae("ME", "STORESCU", "ME"), uint8_t{3});
}

TEST(ScpHelpers, Part10BytesAreHeaderThenDataUnchanged) {
    // A small explicit VR data set element whose bytes must appear unchanged at the end of the
    // file.
    std::string data = "\x08\0\x16\0UI\x04\0" "1.2\0"s;
    auto bytes = net::build_part10_bytes("1.2.840.10008.1.2.1", "1.2.840.10008.5.1.4.1.1.2", "1.2.3.4.5", data);
    ASSERT_TRUE(bytes);
    // A 128-byte zero preamble, then the DICM prefix.
    EXPECT_EQ(bytes->substr(0, 132), std::string(128, '\0') + "DICM");
    EXPECT_EQ(bytes->substr(bytes->size() - data.size()), data);
    EXPECT_NE(bytes->find("1.2.3.4.5\0"s), std::string::npos);
    EXPECT_NE(bytes->find("1.2.840.10008.1.2.1\0"s), std::string::npos);
    // An empty instance UID makes the build fail.
    EXPECT_FALSE(net::build_part10_bytes("1.2.840.10008.1.2", "1.2", "", data));
}

#include <sys/socket.h>

#include <thread>

// The requester splits a data set into PDVs within the acceptor's announced limit, with the last
// flag on the final fragment only, whether it is handed over whole or in pieces.
TEST(AssociationData, SplitsWithinThePeerLimit) {
    // With a peer maximum of 1000, each PDV holds at most 994 bytes, 1000 less the 6-byte item
    // header. The sizes sit around one and two PDVs (993, 994, 995, 1988), with 0 and 5000 as
    // extremes.
    for (size_t size : {size_t{0}, size_t{1}, size_t{993}, size_t{994}, size_t{995}, size_t{1988}, size_t{5000}}) {
        // Piece 0 hands the data over whole. Otherwise it goes in 300- or 994-byte pieces followed
        // by an empty last fragment.
        for (size_t piece : {size_t{0}, size_t{300}, size_t{994}}) {
            SCOPED_TRACE("size " + std::to_string(size) + " piece " + std::to_string(piece));
            int sv[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            std::string data(size, '\0');
            // Position-dependent bytes, so lost, repeated or reordered fragments change got.
            for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31);
            std::string got;
            bool ok = true;
            std::thread acceptor([&] {
                net::AcceptorOptions o;
                o.ae_title = "SCP";
                o.transfer_syntaxes = {"1.2.840.10008.1.2"};
                // The limit the acceptor announces and the requester must split by.
                o.max_pdu_length = 1000;
                auto a = net::Association::accept(net::Socket(sv[0]), o);
                if (!a) {
                    ok = false;
                    return;
                }
                for (;;) {
                    auto p = a->receive();
                    if (!p) {
                        ok = false;
                        return;
                    }
                    if (std::holds_alternative<net::ReleaseRq>(*p)) {
                        (void)a->send(net::ReleaseRp{});
                        return;
                    }
                    auto& pd = std::get<net::PData>(*p);
                    for (auto& v : pd.pdvs) {
                        // Any PDV over 994 bytes, marked as a command, or on another context fails
                        // the case.
                        if (v.data.size() > 994 || v.is_command || v.pc_id != 1) ok = false;
                        got += v.data;
                        // The marker records where the last flag fell: the final comparison needs
                        // exactly one, after all the data.
                        if (v.is_last) got += "<last>";
                    }
                }
            });
            net::RequestorOptions r;
            r.calling_ae = "SCU";
            r.presentation_contexts = {{1, "1.2.840.10008.1.1", {"1.2.840.10008.1.2"}}};
            auto a = net::Association::request_over(net::Socket(sv[1]), r);
            ASSERT_TRUE(a) << a.error().display();
            // The requester takes its limit from the acceptor's announced maximum.
            EXPECT_EQ(a->peer_max_pdu_length(), 1000u);
            if (piece == 0) {
                // Even an empty data set must go out as one PDV carrying the last flag.
                ASSERT_TRUE(a->send_data(1, data));
            } else {
                for (size_t i = 0; i < size; i += piece)
                    ASSERT_TRUE(a->send_data_fragment(1, std::string_view(data).substr(i, piece), false));
                // An empty fragment can carry the last flag alone, as when the size is 0 and no
                // piece was sent.
                ASSERT_TRUE(a->send_data_fragment(1, {}, true));
            }
            // The acceptor answers the release and returns, so join() does not block. ok and got
            // are read only after join().
            ASSERT_TRUE(a->release());
            acceptor.join();
            EXPECT_TRUE(ok);
            EXPECT_TRUE(got == data + "<last>");
        }
    }
}
