#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/net/Ipv4Address.h"
#include "engine/peers/AddressText.h"
#include "engine/peers/SourceResolver.h"
#include "engine/peers/TPeerId.h"

namespace kf {
namespace {

int g_lookups = 0;

// Names used by these tests; nothing is ever looked up for real.
int32_t StubResolver(std::string_view host, std::vector<uint32_t>& addresses) {
    ++g_lookups;
    if (host.empty()) {
        return 0;
    }
    if (IsDigitsAndDots(host)) {
        const uint32_t address = ParseDottedAddress(host);
        if (address == kNoAddress) {
            return 0;
        }
        addresses.push_back(address);
        return 1;
    }
    if (host == "host" || host == "localhost") {
        addresses.push_back(ParseDottedAddress("127.0.0.1"));
        return 1;
    }
    if (host == "multi.test") {
        for (const char* text : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
            addresses.push_back(ParseDottedAddress(text));
        }
        return 3;
    }
    return -1;
}

class SourceAddressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = SetSourceResolver(&StubResolver);
        g_lookups = 0;
    }
    void TearDown() override { SetSourceResolver(previous_); }

    static RefPtr<TPeerId> Parsed(const std::string& text, bool expect_ok = true) {
        RefPtr<TPeerId> record = RefPtr<TPeerId>::Make(text);
        EXPECT_EQ(record->ParseSourceAddress(), expect_ok) << text;
        return record;
    }

  private:
    SourceResolverFn previous_ = nullptr;
};

TEST_F(SourceAddressTest, FtpDefaultsAndLogin) {
    RefPtr<TPeerId> plain = Parsed("ftp://host/dir/f.7z");
    EXPECT_EQ(plain->kind, PeerKind::Ftp);
    EXPECT_EQ(plain->UrlInfo().user, "anonymous");
    EXPECT_NE(plain->UrlInfo().password.find('@'), std::string::npos);
    EXPECT_EQ(plain->port, 21);
    EXPECT_EQ(plain->UrlInfo().path, "/dir/f.7z");
    EXPECT_EQ(plain->UrlInfo().file_name, "f.7z");
    EXPECT_TRUE(plain->resolved);
    EXPECT_TRUE(plain->IsValid());
    EXPECT_EQ(plain->ip, ParseDottedAddress("127.0.0.1"));

    RefPtr<TPeerId> login = Parsed("FTP://joe:s3cret@host:2121");
    EXPECT_EQ(login->UrlInfo().user, "joe");
    EXPECT_EQ(login->UrlInfo().password, "s3cret");
    EXPECT_EQ(login->UrlInfo().host, "host");
    EXPECT_EQ(login->port, 2121);
    EXPECT_EQ(login->UrlInfo().path, "/");
    EXPECT_EQ(login->UrlInfo().file_name, "");

    // An escaped "@" in the password is decoded before the split; the host still comes last.
    RefPtr<TPeerId> at_sign = Parsed("ftp://joe:p%40ss@host/f");
    EXPECT_EQ(at_sign->UrlInfo().password, "p@ss");
    EXPECT_EQ(at_sign->UrlInfo().host, "host");

    // Backslashes count as slashes.
    RefPtr<TPeerId> backslash = Parsed("ftp://host\\dir\\g.bin");
    EXPECT_EQ(backslash->UrlInfo().path, "/dir/g.bin");
    EXPECT_EQ(backslash->UrlInfo().file_name, "g.bin");
}

TEST_F(SourceAddressTest, FtpRefusesDecodedLineBreaks) {
    RefPtr<TPeerId> record = Parsed("ftp://host/f%0D%0ADELE%20x", false);
    EXPECT_EQ(record->kind, PeerKind::None);
    EXPECT_FALSE(record->resolved);
    Parsed("tracker://http://host/a%0Ab", false);
}

TEST_F(SourceAddressTest, HttpPathsEscapingAndFileNames) {
    RefPtr<TPeerId> bare = Parsed("http://host");
    EXPECT_EQ(bare->kind, PeerKind::Http);
    EXPECT_EQ(bare->port, 80);
    EXPECT_EQ(bare->UrlInfo().http_path, "/");
    EXPECT_EQ(bare->UrlInfo().file_name, "");

    RefPtr<TPeerId> spaced = Parsed("http://host:8080/a%20b/my file.7z?v=1");
    EXPECT_EQ(spaced->url, "http://host:8080/a%20b/my%20file.7z?v=1");
    EXPECT_EQ(spaced->port, 8080);
    EXPECT_EQ(spaced->UrlInfo().host, "host");
    EXPECT_EQ(spaced->UrlInfo().http_path, "/a%20b/my%20file.7z?v=1");
    // A file saved under this name must not carry the query.
    EXPECT_EQ(spaced->UrlInfo().file_name, "my file.7z");
    EXPECT_EQ(Parsed("http://host/get/f.zip?token=a/b#part")->UrlInfo().file_name, "f.zip");

    RefPtr<TPeerId> high = Parsed("http://host/\xE4\xB8\xAD.bin");
    EXPECT_EQ(high->url, "http://host/%e4%b8%ad.bin");
    EXPECT_EQ(high->UrlInfo().file_name, "\xE4\xB8\xAD.bin");

    // Already escaped text does not change; HTTP text is not percent-decoded as a whole.
    EXPECT_EQ(EscapeHttpUrl("http://h/%41%20x"), "http://h/%41%20x");
    EXPECT_EQ(EscapeHttpUrl(std::string("a\x01\x7f\x80 ", 5)), "a%01\x7f%80%20");
}

TEST_F(SourceAddressTest, TrackerForms) {
    RefPtr<TPeerId> udp = Parsed("tracker://udp://1.2.3.4:6969/announce");
    EXPECT_EQ(udp->kind, PeerKind::Tracker);
    EXPECT_EQ(udp->transport, TPeerId::kTransportUdp);
    EXPECT_EQ(udp->port, 6969);
    EXPECT_EQ(udp->UrlInfo().path, "/announce");
    EXPECT_EQ(udp->UrlInfo().query, "");
    EXPECT_EQ(udp->UrlInfo().scheme, "udp");
    EXPECT_EQ(udp->ip, ParseDottedAddress("1.2.3.4"));

    RefPtr<TPeerId> http = Parsed("tracker://http://host/ann?x=1");
    EXPECT_EQ(http->transport, TPeerId::kTransportTcp);
    EXPECT_EQ(http->port, 80);
    EXPECT_EQ(http->UrlInfo().path, "/ann");
    EXPECT_EQ(http->UrlInfo().query, "x=1");

    RefPtr<TPeerId> colon_in_path = Parsed("tracker://TCP://host/a:99/b");
    EXPECT_EQ(colon_in_path->port, 80);
    EXPECT_EQ(colon_in_path->UrlInfo().path, "/a:99/b");

    RefPtr<TPeerId> no_path = Parsed("tracker://udp://host:7000");
    EXPECT_EQ(no_path->port, 7000);
    EXPECT_EQ(no_path->UrlInfo().path, "/");
    EXPECT_EQ(no_path->UrlInfo().file_name, "");  // trackers have no file name

    Parsed("tracker://wss://host/announce", false);
    Parsed("tracker://host/announce", false);
    Parsed("gopher://host/", false);
    Parsed("", false);
}

TEST_F(SourceAddressTest, BtNodeNeedsNoLookup) {
    RefPtr<TPeerId> node = Parsed("btnode://10.0.0.1:6881");
    EXPECT_EQ(node->kind, PeerKind::BtNode);
    EXPECT_EQ(g_lookups, 0);
    EXPECT_EQ(node->port, 6881);
    EXPECT_TRUE(node->IsValid());
    EXPECT_EQ(node->peer_id, TPeerId::CompactPeerId(node->ip, 6881));

    RefPtr<TPeerId> no_port = Parsed("btnode://10.0.0.1");
    EXPECT_EQ(no_port->port, 0);
    EXPECT_FALSE(no_port->IsValid());

    RefPtr<TPeerId> zero = Parsed("btnode://0.0.0.0:1");
    EXPECT_EQ(zero->ip, kNoAddress);
    EXPECT_FALSE(zero->IsValid());
}

TEST_F(SourceAddressTest, ResolutionOutcomes) {
    RefPtr<TPeerId> unknown = Parsed("http://nowhere.test/f", false);
    EXPECT_TRUE(unknown->unresolvable);
    EXPECT_FALSE(unknown->resolved);
    EXPECT_EQ(unknown->ip, kNoAddress);

    // A numeric host that is no usable address parses, but the record is never connected.
    RefPtr<TPeerId> invalid = Parsed("http://0.0.0.0/f");
    EXPECT_TRUE(invalid->resolved);
    EXPECT_FALSE(invalid->IsValid());

    RefPtr<TPeerId> out_of_range = Parsed("http://host:70000/f");
    EXPECT_FALSE(out_of_range->IsValid());

    // Three addresses: the record takes the first, fan-out makes one record per other address.
    RefPtr<TPeerId> multi = Parsed("http://multi.test/f.bin");
    EXPECT_EQ(multi->ip, ParseDottedAddress("127.0.0.2"));
    ASSERT_EQ(multi->UrlInfo().addresses.size(), 2u);
    std::vector<RefPtr<TPeerId>> extra = multi->MakeFanOutRecords();
    ASSERT_EQ(extra.size(), 2u);
    EXPECT_EQ(extra[0]->ip, ParseDottedAddress("127.0.0.3"));
    EXPECT_EQ(extra[1]->ip, ParseDottedAddress("127.0.0.4"));
    for (const RefPtr<TPeerId>& record : extra) {
        EXPECT_EQ(record->weight, TPeerId::kWeightHttpExtraAddress);
        EXPECT_TRUE(record->UrlInfo().addresses.empty());
        EXPECT_EQ(record->UrlInfo().http_path, "/f.bin");
        EXPECT_EQ(record->RefCount(), 1);
    }
    RefPtr<TPeerId> ftp = Parsed("ftp://multi.test/f.bin");
    std::vector<RefPtr<TPeerId>> ftp_extra = ftp->MakeFanOutRecords();
    ASSERT_EQ(ftp_extra.size(), 2u);
    EXPECT_EQ(ftp_extra[0]->weight, TPeerId::kWeightFtpExtraAddress);

    // Parsing again does not pile up addresses.
    ASSERT_TRUE(multi->ParseSourceAddress());
    EXPECT_EQ(multi->UrlInfo().addresses.size(), 2u);
}

// The text alone never waits for a lookup; the lookup is a step of its own.
TEST_F(SourceAddressTest, TextIsParsedWithoutALookup) {
    for (const char* text : {"http://multi.test/f.bin", "ftp://u:p@host/f",
                             "tracker://udp://host:6969", "btnode://127.0.0.5:6881"}) {
        RefPtr<TPeerId> record = RefPtr<TPeerId>::Make(text);
        ASSERT_TRUE(record->ParseSourceText()) << text;
        EXPECT_FALSE(record->resolved) << text;
    }
    EXPECT_EQ(g_lookups, 0);
    RefPtr<TPeerId> record = RefPtr<TPeerId>::Make("http://multi.test/f.bin");
    ASSERT_TRUE(record->ParseSourceText());
    ASSERT_TRUE(record->ResolveSource(false));
    EXPECT_EQ(g_lookups, 1);
    EXPECT_EQ(record->ip, ParseDottedAddress("127.0.0.2"));
}

// With a proxy that resolves names, a server or HTTP tracker host that does not resolve here is
// left to it; UDP trackers (which no proxy carries) and peers still need an address of their own.
// Trackers left to the proxy are told apart by their names.
TEST_F(SourceAddressTest, NamesLeftToTheProxy) {
    for (const char* text :
         {"http://nowhere.test:8080/f.bin", "ftp://nowhere.test/f.bin",
          "tracker://http://nowhere.test/announce", "tracker://tcp://nowhere.test:6969/a"}) {
        RefPtr<TPeerId> record = RefPtr<TPeerId>::Make(text);
        ASSERT_TRUE(record->ParseSourceAddress(true)) << text;
        EXPECT_TRUE(record->resolved);
        EXPECT_FALSE(record->unresolvable);
        EXPECT_TRUE(record->ConnectsByName());
        EXPECT_TRUE(record->IsValid());
        EXPECT_EQ(record->UrlInfo().host, "nowhere.test");
        EXPECT_TRUE(record->MakeFanOutRecords().empty());
    }
    RefPtr<TPeerId> udp = RefPtr<TPeerId>::Make("tracker://udp://nowhere.test:6969/announce");
    EXPECT_FALSE(udp->ParseSourceAddress(true));
    EXPECT_TRUE(udp->unresolvable);
    EXPECT_FALSE(udp->NameMayGoToProxy());
    RefPtr<TPeerId> http = RefPtr<TPeerId>::Make("tracker://http://nowhere.test:6969/a");
    RefPtr<TPeerId> other = RefPtr<TPeerId>::Make("tracker://http://elsewhere.test:6969/a");
    RefPtr<TPeerId> upper = RefPtr<TPeerId>::Make("tracker://http://NOWHERE.test:6969/b");
    for (const RefPtr<TPeerId>& record : {http, other, upper}) {
        ASSERT_TRUE(record->ParseSourceAddress(true));
    }
    EXPECT_FALSE(http->SameAs(*other));
    EXPECT_TRUE(http->SameAs(*upper));
    // Without such a proxy a name that does not resolve fails, whatever its kind.
    RefPtr<TPeerId> alone = RefPtr<TPeerId>::Make("tracker://http://nowhere.test/announce");
    EXPECT_FALSE(alone->ParseSourceAddress(false));
    EXPECT_TRUE(alone->unresolvable);
    // A name that resolves here is used by address, proxy or not.
    RefPtr<TPeerId> local = RefPtr<TPeerId>::Make("http://localhost/f.bin");
    ASSERT_TRUE(local->ParseSourceAddress(true));
    EXPECT_FALSE(local->ConnectsByName());
    EXPECT_EQ(local->ip, ParseDottedAddress("127.0.0.1"));
}

TEST(AddressTextTest, PercentDecodeRules) {
    EXPECT_EQ(PercentDecode("a%41%62c"), "aAbc");
    EXPECT_EQ(PercentDecode("100%zz"), "100%zz");
    EXPECT_EQ(PercentDecode("abc%4"), "abc");
    EXPECT_EQ(PercentDecode("abc%"), "abc");
    EXPECT_EQ(PercentDecode(std::string(5000, 'x')).size(), kMaxDecodedAddress);
    EXPECT_EQ(PercentDecode(std::string("%00", 3)), std::string(1, '\0'));
}

TEST_F(SourceAddressTest, BtNodeAddressesFollowTheDottedRule) {
    // Missing fields leave the low bytes zero; a name is no address (no lookup for btnode).
    EXPECT_EQ(Parsed("btnode://10.1:6881")->ip, ParseDottedAddress("10.1.0.0"));
    EXPECT_EQ(Parsed("btnode://peer.example:6881")->ip, kNoAddress);
    EXPECT_EQ(Parsed("btnode://256.1.1.1:6881")->ip, kNoAddress);
    EXPECT_EQ(Parsed("btnode://255.255.255.255:6881")->ip, kNoAddress);
    EXPECT_EQ(ToHostOrder(Parsed("btnode://1.2.3.4:1")->ip), 0x01020304u);
    EXPECT_EQ(g_lookups, 0);
}

TEST(PeerIdTest, SynthesizedIdsAndClientTag) {
    const uint32_t ip = ParseDottedAddress("1.2.3.4");
    const TPeerId::PeerIdBytes compact = TPeerId::CompactPeerId(ip, 0x1AE1);
    TPeerId::PeerIdBytes expected{};
    expected[14] = 1;
    expected[15] = 2;
    expected[16] = 3;
    expected[17] = 4;
    expected[18] = 0x1A;
    expected[19] = 0xE1;
    EXPECT_EQ(compact, expected);

    const TPeerId::PeerIdBytes dict = TPeerId::DictionaryPeerId(ip, 0x1AE1);
    TPeerId::PeerIdBytes expected_dict{};
    expected_dict[12] = 1;
    expected_dict[13] = 2;
    expected_dict[14] = 3;
    expected_dict[15] = 4;
    expected_dict[16] = 0xE1;
    expected_dict[17] = 0x1A;
    EXPECT_EQ(dict, expected_dict);

    TPeerId::PeerIdBytes udp{};
    udp.fill('z');
    udp[16] = 'U';
    udp[17] = 'D';
    udp[18] = 'P';
    TPeerId::ApplyUdpClientTag(udp);
    EXPECT_EQ(udp[0], 0x00);
    EXPECT_EQ(udp[1], 0x01);
    EXPECT_EQ(udp[2], 0x4B);
    EXPECT_EQ(udp[3], 0x66);
    EXPECT_EQ(udp[4], 'z');
    TPeerId::PeerIdBytes other{};
    other.fill('z');
    TPeerId::ApplyUdpClientTag(other);
    EXPECT_EQ(other[0], 'z');
}

TEST_F(SourceAddressTest, SameAsRules) {
    RefPtr<TPeerId> a = Parsed("http://host/f.bin");
    RefPtr<TPeerId> b = Parsed("HTTP://host/F.BIN");
    RefPtr<TPeerId> ftp = Parsed("ftp://host/f.bin");
    EXPECT_TRUE(a->SameAs(*a));
    EXPECT_TRUE(a->SameAs(*b));
    EXPECT_FALSE(a->SameAs(*ftp));

    RefPtr<TPeerId> n1 = Parsed("btnode://10.0.0.1:6881");
    RefPtr<TPeerId> n2 = Parsed("btnode://10.0.0.1:6881");
    RefPtr<TPeerId> n3 = Parsed("btnode://10.0.0.2:6881");
    EXPECT_TRUE(n1->SameAs(*n2));
    EXPECT_FALSE(n1->SameAs(*n3));
    n3->peer_id = n1->peer_id;  // same peer seen at another address
    EXPECT_TRUE(n1->SameAs(*n3));

    RefPtr<TPeerId> t1 = Parsed("tracker://udp://1.2.3.4:6969/announce");
    RefPtr<TPeerId> t2 = Parsed("tracker://http://1.2.3.4:6969/other");
    RefPtr<TPeerId> t3 = Parsed("tracker://udp://1.2.3.4:6969/other");
    EXPECT_FALSE(t1->SameAs(*t2));  // transport differs
    EXPECT_TRUE(t1->SameAs(*t3));
}

TEST_F(SourceAddressTest, CopyResetAndCounting) {
    RefPtr<TPeerId> record = Parsed("http://host/f.bin");
    record->penalty = 7;
    record->role = TPeerId::kRoleTorrentLine;
    RefPtr<TPeerId> copy = record->Copy();
    EXPECT_EQ(copy->RefCount(), 1);
    EXPECT_EQ(copy->url, record->url);
    EXPECT_EQ(copy->penalty, 7);
    EXPECT_EQ(copy->role, TPeerId::kRoleTorrentLine);
    copy->UrlInfo().http_path = "/changed";
    EXPECT_EQ(record->UrlInfo().http_path, "/f.bin");

    record->Reset();
    EXPECT_EQ(record->weight, 1);
    EXPECT_EQ(record->max_connections, 1);
    EXPECT_EQ(record->ip, kNoAddress);
    EXPECT_EQ(record->penalty, 0);
    EXPECT_FALSE(record->HasUrlInfo());
    EXPECT_EQ(record->UrlInfo().http_path, "");  // created again on demand

    auto* raw = new TPeerId("http://host/");
    EXPECT_EQ(raw->AddRef(), raw);
    EXPECT_EQ(raw->Release(), 1);
    EXPECT_EQ(raw->Release(), 0);  // deleted; ASan would report a leak otherwise
}

}  // namespace
}  // namespace kf
