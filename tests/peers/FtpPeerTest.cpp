// The FTP source peer against a fake task and a scripted FTP server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/peers/TFtpPeer.h"
#include "support/FakePeerTask.h"
#include "support/LoopbackPorts.h"
#include "support/PatternBytes.h"
#include "support/PeerPump.h"
#include "support/ScriptedFtpServer.h"

namespace kf {
namespace {

using test::FakePeerTask;
using test::ScriptedFtpServer;

constexpr int32_t kPiece = 4 * kBlockSize;       // 64 KiB
constexpr int64_t kSize = 20LL * kPiece + 1000;  // 21 pieces, the last one short

std::string Pattern(int64_t size) {
    return test::PatternBytes(size, 151, 1013);
}

class FtpPeerTest : public ::testing::Test {
  protected:
    FtpPeerTest() : content_(Pattern(kSize)), task_(kSize, kPiece) {}

    void Serve(ScriptedFtpServer::Options options = {}, const std::string& content = "") {
        server_ = std::make_unique<ScriptedFtpServer>(content.empty() ? content_ : content,
                                                      std::move(options));
        ASSERT_TRUE(server_->Start());
    }

    RefPtr<TPeerId> Source(const std::string& path = "/dir/file.bin") {
        RefPtr<TPeerId> source = RefPtr<TPeerId>::Make(server_->Url(path));
        EXPECT_TRUE(source->ParseSourceAddress());
        source->connections = 1;  // as the task does before attaching
        return source;
    }

    using End = test::PumpEnd;
    // Pumps like the task's loop until `done`, a false Pump (its status and FTP state kept) or
    // the time limit.
    End Run(TFtpPeer& peer, const std::function<bool()>& done,
            std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
        return test::PumpPeer(peer, done, limit, [this, &peer] {
            last_status_ = peer.Status();
            last_state_ = peer.GetFtpState();
        });
    }
    End RunToEnd(TFtpPeer& peer) {
        return Run(peer, [] { return false; });
    }

    bool StoredMatches(int64_t start, int64_t length) const {
        return task_.Stored(start, length) == content_.substr(start, length);
    }
    bool PieceMatches(int32_t piece) const {
        const int64_t start = static_cast<int64_t>(piece) * kPiece;
        return StoredMatches(start, std::min<int64_t>(kPiece, kSize - start));
    }
    // Every block written holds the server's bytes for that offset.
    void ExpectWritesMatch() const {
        for (const FakePeerTask::Write& write : task_.writes) {
            EXPECT_TRUE(StoredMatches(static_cast<int64_t>(write.block) * kBlockSize, write.length))
                << "block " << write.block;
        }
    }
    std::vector<std::string> CommandsStartingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& command : server_->Commands()) {
            if (command.rfind(prefix, 0) == 0) {
                found.push_back(command);
            }
        }
        return found;
    }

    std::string content_;
    FakePeerTask task_;
    std::unique_ptr<ScriptedFtpServer> server_;
    int32_t last_status_ = -1;
    int32_t last_state_ = -1;
};

// --- the dialogue and whole transfers ---------------------------------------------------------

TEST_F(FtpPeerTest, LogsInAndStreamsTheWholeFile) {
    Serve();
    RefPtr<TPeerId> source = Source();
    TFtpPeer peer(task_);
    ASSERT_TRUE(peer.Attach(source));
    EXPECT_EQ(peer.State(), TPeerObject::kConnecting);
    EXPECT_EQ(RunToEnd(peer), End::kDropped);
    EXPECT_EQ(last_status_, TPeerObject::kStatusFinished);  // nothing left to fetch

    ASSERT_TRUE(task_.AllDone());
    for (int32_t piece = 0; piece < task_.PieceCount(); ++piece) {
        EXPECT_TRUE(PieceMatches(piece)) << "piece " << piece;
    }
    const std::vector<std::string> expected = {
        "user anonymous", std::string("pass ") + TPeerId::kAnonymousFtpPassword,
        "cwd /dir",       "type i",
        "size file.bin",  "pasv",
        "rest 0",         "retr /dir/file.bin"};
    EXPECT_EQ(server_->Commands(), expected);
    EXPECT_EQ(server_->DataConnections(), 1);
    EXPECT_EQ(source->UrlInfo().content_length, kSize);
    EXPECT_EQ(task_.payload_by_kind[KindBits(PeerKind::Ftp)], kSize);
    EXPECT_EQ(source->penalty, 0);
    EXPECT_EQ(source->connections, 0);
    EXPECT_EQ(source->RefCount(), 1);
    EXPECT_EQ(peer.DataConnection(), nullptr);
}

TEST_F(FtpPeerTest, RepliesAndDataCutIntoTinyPieces) {
    ScriptedFtpServer::Options options;
    options.welcome = "220-Welcome to the\r\n220-scripted server\r\n220 ready\r\n";
    options.reply_piece = 1;
    options.data_piece = 1000;  // blocks arrive cut at odd places
    Serve(options);
    TFtpPeer peer(task_);
    ASSERT_TRUE(peer.Attach(Source()));
    EXPECT_EQ(RunToEnd(peer), End::kDropped);
    EXPECT_EQ(last_status_, TPeerObject::kStatusFinished);
    ASSERT_TRUE(task_.AllDone());
    for (int32_t piece = 0; piece < task_.PieceCount(); ++piece) {
        EXPECT_TRUE(PieceMatches(piece)) << "piece " << piece;
    }
}

TEST_F(FtpPeerTest, LogInWithTheAddressCredentialsOrWithoutPassword) {
    Serve();
    task_.MarkPieceDone(0);
    for (int32_t piece = 2; piece < task_.PieceCount(); ++piece) {
        task_.MarkPieceDone(piece);
    }
    TFtpPeer peer(task_);
    RefPtr<TPeerId> named = RefPtr<TPeerId>::Make(
        "ftp://bob:s3cret@127.0.0.1:" + std::to_string(server_->Port()) + "/f.bin");
    ASSERT_TRUE(named->ParseSourceAddress());
    named->connections = 1;
    ASSERT_TRUE(peer.Attach(named));
    EXPECT_EQ(RunToEnd(peer), End::kDropped);
    EXPECT_EQ(last_status_, TPeerObject::kStatusFinished);
    EXPECT_TRUE(PieceMatches(1));
    const std::vector<std::string> commands = server_->Commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0], "user bob");
    EXPECT_EQ(commands[1], "pass s3cret");
    EXPECT_EQ(commands[2], "cwd /");  // a file at the top: its folder is "/"
    EXPECT_EQ(CommandsStartingWith("rest"), (std::vector<std::string>{"rest 65536"}));
    EXPECT_EQ(CommandsStartingWith("retr"), (std::vector<std::string>{"retr /f.bin"}));
}

TEST_F(FtpPeerTest, ServerThatAsksNoPasswordIsNotSentOne) {
    ScriptedFtpServer::Options options;
    options.password_asked = false;  // 230 straight after USER
    Serve(options);
    TFtpPeer peer(task_);
    ASSERT_TRUE(peer.Attach(Source()));
    EXPECT_EQ(RunToEnd(peer), End::kDropped);
    EXPECT_EQ(last_status_, TPeerObject::kStatusFinished);
    EXPECT_TRUE(task_.AllDone());
    EXPECT_TRUE(CommandsStartingWith("pass").empty());
}

TEST_F(FtpPeerTest, CommandsOfEveryState) {
    RefPtr<TPeerId> source = RefPtr<TPeerId>::Make("ftp://u:p@127.0.0.1:2121/a/b/c.iso");
    ASSERT_TRUE(source->ParseSourceAddress());
    EXPECT_EQ(TFtpPeer::BuildCommand(TFtpPeer::kUser, *source, 0), "user u\r\n");
    EXPECT_EQ(TFtpPeer::BuildCommand(TFtpPeer::kPass, *source, 0), "pass p\r\n");
    EXPECT_EQ(TFtpPeer::BuildCommand(TFtpPeer::kCwd, *source, 0), "cwd /a/b\r\n");
    EXPECT_EQ(TFtpPeer::BuildCommand(TFtpPeer::kType, *source, 0), "type i\r\n");
    EXPECT_EQ(TFtpPeer::BuildCommand(TFtpPeer::kSize, *source, 0), "size c.iso\r\n");
    EXPECT_EQ(TFtpPeer::BuildCommand(TFtpPeer::kPasv, *source, 0), "pasv\r\n");
    EXPECT_EQ(TFtpPeer::BuildCommand(TFtpPeer::kRest, *source, 5368709120LL),
              "rest 5368709120\r\n");
    EXPECT_EQ(TFtpPeer::BuildCommand(TFtpPeer::kRetr, *source, 0), "retr /a/b/c.iso\r\n");
    EXPECT_EQ(TFtpPeer::BuildCommand(TFtpPeer::kWelcome, *source, 0), "");
    EXPECT_EQ(TFtpPeer::BuildCommand(TFtpPeer::kTransfer, *source, 0), "");
    EXPECT_EQ(TFtpPeer::Directory("/f"), "/");
    EXPECT_EQ(TFtpPeer::Directory("/"), "/");
    EXPECT_EQ(TFtpPeer::Directory("/a/b/"), "/a/b");
    // A field with a line break never reaches the control connection.
    source->UrlInfo().user = "u\r\ndele x";
    EXPECT_EQ(TFtpPeer::BuildCommand(TFtpPeer::kUser, *source, 0), "");
}

// --- positioning in the stream ----------------------------------------------------------------

TEST_F(FtpPeerTest, SkipsNearGapsAndRepositionsForFarOnes) {
    // One-block pieces, so that single blocks can be held already.
    constexpr int32_t kBlocks = 40;
    const std::string content = Pattern(kBlocks * kBlockSize);
    FakePeerTask task(kBlocks * kBlockSize, kBlockSize);
    for (int32_t block : {3, 4, 5}) {  // 48 KiB: skipped on the same connection
        task.MarkPieceDone(block);
    }
    for (int32_t block = 10; block < 16; ++block) {  // 96 KiB: a new transfer
        task.MarkPieceDone(block);
    }
    Serve({}, content);
    TFtpPeer peer(task);
    ASSERT_TRUE(peer.Attach(Source()));
    EXPECT_EQ(RunToEnd(peer), End::kDropped);
    EXPECT_EQ(last_status_, TPeerObject::kStatusFinished);
    ASSERT_TRUE(task.AllDone());
    for (const FakePeerTask::Write& write : task.writes) {
        EXPECT_FALSE((write.block >= 3 && write.block <= 5) ||
                     (write.block >= 10 && write.block < 16))
            << "block " << write.block << " was held already";
        EXPECT_EQ(task.Stored(static_cast<int64_t>(write.block) * kBlockSize, write.length),
                  content.substr(static_cast<size_t>(write.block) * kBlockSize,
                                 static_cast<size_t>(write.length)));
    }
    EXPECT_EQ(CommandsStartingWith("rest"),
              (std::vector<std::string>{"rest 0", "rest " + std::to_string(16 * kBlockSize)}));
    EXPECT_EQ(CommandsStartingWith("pasv").size(), 2u);
    EXPECT_EQ(server_->DataConnections(), 2);
}

TEST_F(FtpPeerTest, BrokenOffTransferDoesNotLowerTheConnectionLimit) {
    // Far more than the socket buffers hold: the server is still sending when the peer breaks off.
    constexpr int32_t kBlocks = 512;
    const std::string content = Pattern(kBlocks * kBlockSize);
    FakePeerTask task(kBlocks * kBlockSize, 4 * kBlockSize);
    for (int32_t piece = 1; piece < 8; ++piece) {
        task.MarkPieceDone(piece);
    }
    Serve({}, content);
    RefPtr<TPeerId> source = Source();
    source->max_connections = 5;
    TFtpPeer peer(task);
    ASSERT_TRUE(peer.Attach(source));
    EXPECT_EQ(RunToEnd(peer), End::kDropped);
    EXPECT_EQ(last_status_, TPeerObject::kStatusFinished);
    EXPECT_TRUE(task.AllDone());
    EXPECT_GE(server_->Aborts(), 1);  // the server answered the broken transfer with 426
    EXPECT_EQ(source->max_connections, 5);
    EXPECT_EQ(source->penalty, 0);
    EXPECT_EQ(CommandsStartingWith("rest"),
              (std::vector<std::string>{"rest 0", "rest " + std::to_string(32 * kBlockSize)}));
}

// --- misbehaving servers ------------------------------------------------------------------------

TEST_F(FtpPeerTest, SizeThatDiffersFromTheTaskIsPenalisedAndDropped) {
    ScriptedFtpServer::Options options;
    options.size = kSize + 1;
    Serve(options);
    RefPtr<TPeerId> source = Source();
    TFtpPeer peer(task_);
    ASSERT_TRUE(peer.Attach(source));
    EXPECT_EQ(RunToEnd(peer), End::kDropped);
    EXPECT_EQ(source->penalty, TPeerObject::kServerErrorPenalty);
    EXPECT_TRUE(task_.writes.empty());
    EXPECT_TRUE(CommandsStartingWith("pasv").empty());  // no transfer was started
    EXPECT_EQ(server_->DataConnections(), 0);
}

TEST_F(FtpPeerTest, UnreadableSizeEndsThePeer) {
    ScriptedFtpServer::Options options;
    options.replies["size"] = "213 12ab\r\n";
    Serve(options);
    RefPtr<TPeerId> source = Source();
    TFtpPeer peer(task_);
    ASSERT_TRUE(peer.Attach(source));
    EXPECT_EQ(RunToEnd(peer), End::kDropped);
    EXPECT_EQ(last_state_, TFtpPeer::kSize);
    EXPECT_TRUE(task_.writes.empty());
}

TEST_F(FtpPeerTest, ServiceClosingMidTransferLeavesOnlyWholeBlocks) {
    ScriptedFtpServer::Options options;
    options.cut_after = 6 * kBlockSize + 5000;  // six blocks and part of the seventh
    Serve(options);
    RefPtr<TPeerId> source = Source();
    source->max_connections = 4;
    TFtpPeer peer(task_);
    ASSERT_TRUE(peer.Attach(source));
    EXPECT_EQ(RunToEnd(peer), End::kDropped);
    EXPECT_NE(last_status_, TPeerObject::kStatusFinished);
    for (const FakePeerTask::Write& write : task_.writes) {
        EXPECT_LT(write.block, 6) << "nothing past the cut is written";
    }
    ExpectWritesMatch();
    EXPECT_FALSE(task_.IsBlockDone(ContentBlock(6), kBlockSize));
    // 421 is a temporary failure: fewer connections, no server-error penalty.
    EXPECT_EQ(source->max_connections, 3);
    EXPECT_EQ(source->penalty, 0);
}

TEST_F(FtpPeerTest, PassiveAnswerToAClosedPortEndsAtOnce) {
    ScriptedFtpServer::Options options;
    options.pasv_port = test::FreeTcpPort();  // nothing listens there
    ASSERT_NE(options.pasv_port, 0);
    Serve(options);
    RefPtr<TPeerId> source = Source();
    TFtpPeer peer(task_);
    ASSERT_TRUE(peer.Attach(source));
    // The fake clock stands still: the end cannot be a time-out.
    EXPECT_EQ(Run(
                  peer, [] { return false; }, std::chrono::milliseconds(5000)),
              End::kDropped);
    EXPECT_EQ(last_status_, TPeerObject::kStatusTimedOut);
    EXPECT_EQ(source->penalty, TPeerObject::kTimeoutPenalty);
    EXPECT_TRUE(task_.writes.empty());
}

TEST_F(FtpPeerTest, PassiveAnswerNamingAnotherHostUsesTheControlAddress) {
    ScriptedFtpServer::Options options;
    // Another loopback address: were it followed, the data server (on 127.0.0.1) would refuse.
    options.pasv_host = "127,0,0,2";
    Serve(options);
    RefPtr<TPeerId> source = Source();
    TFtpPeer peer(task_);
    ASSERT_TRUE(peer.Attach(source));
    EXPECT_EQ(RunToEnd(peer), End::kDropped);
    EXPECT_EQ(last_status_, TPeerObject::kStatusFinished);
    EXPECT_TRUE(task_.AllDone());
    EXPECT_EQ(server_->DataConnections(), 1);
    EXPECT_EQ(source->penalty, 0);
}

TEST_F(FtpPeerTest, StalledDataConnectionTimesOut) {
    ScriptedFtpServer::Options options;
    options.stall_data = true;
    Serve(options);
    RefPtr<TPeerId> source = Source();
    TFtpPeer peer(task_);
    ASSERT_TRUE(peer.Attach(source));
    ASSERT_EQ(Run(peer,
                  [&] {
                      return peer.GetFtpState() == TFtpPeer::kTransfer &&
                             peer.DataConnection() != nullptr && server_->DataConnections() == 1;
                  }),
              End::kCondition);
    // 15 seconds without a block are tolerated in the transfer; the 16th is not.
    task_.now += TFtpPeer::kTransferTimeout;
    ASSERT_TRUE(peer.Pump());
    task_.now += 1;
    EXPECT_EQ(RunToEnd(peer), End::kDropped);
    EXPECT_EQ(last_status_, TPeerObject::kStatusTimedOut);
    EXPECT_EQ(source->penalty, TPeerObject::kTimeoutPenalty);
    EXPECT_TRUE(task_.writes.empty());
}

TEST_F(FtpPeerTest, ServerThatNeverAnswersTimesOut) {
    ScriptedFtpServer::Options options;
    options.replies["type"] = "";  // silence
    Serve(options);
    RefPtr<TPeerId> source = Source();
    TFtpPeer peer(task_);
    ASSERT_TRUE(peer.Attach(source));
    ASSERT_EQ(Run(peer, [&] { return CommandsStartingWith("type").size() == 1; }), End::kCondition);
    task_.now += TFtpPeer::kReplyTimeout;
    ASSERT_TRUE(peer.Pump());
    task_.now += 1;
    EXPECT_EQ(RunToEnd(peer), End::kDropped);
    EXPECT_EQ(last_status_, TPeerObject::kStatusTimedOut);
    EXPECT_EQ(last_state_, TFtpPeer::kType);
    EXPECT_EQ(source->penalty, TPeerObject::kTimeoutPenalty);
}

TEST_F(FtpPeerTest, ErrorRepliesPenaliseOrLowerTheLimit) {
    {
        ScriptedFtpServer::Options options;
        options.replies["cwd"] = "550 No such directory.\r\n";
        Serve(options);
        RefPtr<TPeerId> source = Source();
        source->max_connections = 5;
        TFtpPeer peer(task_);
        ASSERT_TRUE(peer.Attach(source));
        EXPECT_EQ(RunToEnd(peer), End::kDropped);
        EXPECT_EQ(last_state_, TFtpPeer::kCwd);
        EXPECT_EQ(source->penalty, TPeerObject::kServerErrorPenalty);
        EXPECT_EQ(source->max_connections, 5);
        server_->Stop();
    }
    {
        ScriptedFtpServer::Options options;
        options.replies["pass"] = "421-Too many users\r\n421 try later.\r\n";
        Serve(options);
        RefPtr<TPeerId> source = Source();
        source->max_connections = 5;
        TFtpPeer peer(task_);
        ASSERT_TRUE(peer.Attach(source));
        EXPECT_EQ(RunToEnd(peer), End::kDropped);
        EXPECT_EQ(last_state_, TFtpPeer::kPass);
        EXPECT_EQ(source->penalty, 0);
        EXPECT_EQ(source->max_connections, 4);
        server_->Stop();
    }
    {
        // The limit is never lowered to 2 or below.
        ScriptedFtpServer::Options options;
        options.welcome = "421 Service not available.\r\n";
        Serve(options);
        RefPtr<TPeerId> source = Source();
        TFtpPeer peer(task_);
        ASSERT_TRUE(peer.Attach(source));
        EXPECT_EQ(RunToEnd(peer), End::kDropped);
        EXPECT_EQ(last_state_, TFtpPeer::kWelcome);
        EXPECT_EQ(source->max_connections, 1);
    }
    EXPECT_TRUE(task_.writes.empty());
}

TEST_F(FtpPeerTest, GarbageOnTheControlConnectionEndsThePeer) {
    {
        ScriptedFtpServer::Options options;
        options.welcome = "SSH-2.0-OpenSSH_9.2\r\n";
        Serve(options);
        TFtpPeer peer(task_);
        ASSERT_TRUE(peer.Attach(Source()));
        EXPECT_EQ(RunToEnd(peer), End::kDropped);
        EXPECT_EQ(last_state_, TFtpPeer::kWelcome);
        server_->Stop();
    }
    {
        ScriptedFtpServer::Options options;
        options.welcome = "220-" + std::string(100000, 'x');  // a line without end
        Serve(options);
        TFtpPeer peer(task_);
        ASSERT_TRUE(peer.Attach(Source()));
        EXPECT_EQ(RunToEnd(peer), End::kDropped);
        EXPECT_EQ(last_state_, TFtpPeer::kWelcome);
    }
}

TEST_F(FtpPeerTest, TransfersThatEndWithoutDataDoNotLoop) {
    ScriptedFtpServer::Options options;
    options.truncate_after = 10000;  // less than a block, then "226"
    Serve(options);
    RefPtr<TPeerId> source = Source();
    TFtpPeer peer(task_);
    ASSERT_TRUE(peer.Attach(source));
    EXPECT_EQ(RunToEnd(peer), End::kDropped);
    EXPECT_EQ(server_->DataConnections(), TFtpPeer::kMaxEmptyTransfers);
    EXPECT_EQ(source->penalty, TPeerObject::kServerErrorPenalty);
    EXPECT_TRUE(task_.writes.empty());
}

TEST_F(FtpPeerTest, RefusedBlockEndsThePeer) {
    task_.failing_pieces.insert(0);
    Serve();
    RefPtr<TPeerId> source = Source();
    TFtpPeer peer(task_);
    ASSERT_TRUE(peer.Attach(source));
    EXPECT_EQ(RunToEnd(peer), End::kDropped);
    EXPECT_EQ(task_.failed_pieces, (std::vector<int32_t>{0}));
    EXPECT_EQ(task_.BlocksDone(), 0);
}

TEST_F(FtpPeerTest, ControlConnectionRefused) {
    const int32_t port = test::FreeTcpPort();
    RefPtr<TPeerId> source =
        RefPtr<TPeerId>::Make("ftp://127.0.0.1:" + std::to_string(port) + "/f.bin");
    ASSERT_TRUE(source->ParseSourceAddress());
    source->connections = 1;
    TFtpPeer peer(task_);
    if (peer.Attach(source)) {
        EXPECT_EQ(RunToEnd(peer), End::kDropped);
    }
    EXPECT_EQ(source->penalty, 0);  // the task adds its own for a failed connection
    peer.Reset();
    EXPECT_EQ(source->connections, 0);
}

// --- fetch-to-memory mode -----------------------------------------------------------------------

TEST_F(FtpPeerTest, FetchesASmallFileIntoTheSourceRecord) {
    const std::string small = Pattern(150000);
    Serve({}, small);
    task_.size_known = false;  // as while the task waits for its torrent
    RefPtr<TPeerId> source = Source("/game.torrent");
    source->UrlInfo().fetch_to_memory = true;
    source->role = TPeerId::kRoleTorrentLine;
    TFtpPeer peer(task_);
    ASSERT_TRUE(peer.Attach(source));
    EXPECT_EQ(task_.task_state, kf::TaskState::kFirstAnswer);
    ASSERT_EQ(Run(peer, [&] { return source->UrlInfo().memory_done; }), End::kCondition);
    EXPECT_EQ(source->UrlInfo().memory_body, small);
    EXPECT_EQ(peer.Status(), TPeerObject::kStatusFinished);
    EXPECT_EQ(CommandsStartingWith("rest"), (std::vector<std::string>{"rest 0"}));
    EXPECT_TRUE(task_.writes.empty());
}

TEST_F(FtpPeerTest, MemoryFileThatEndsEarlyFails) {
    const std::string small = Pattern(150000);
    ScriptedFtpServer::Options options;
    options.size = 200000;  // more than the server then sends
    Serve(options, small);
    task_.size_known = false;
    RefPtr<TPeerId> source = Source("/game.torrent");
    source->UrlInfo().fetch_to_memory = true;
    TFtpPeer peer(task_);
    ASSERT_TRUE(peer.Attach(source));
    EXPECT_EQ(RunToEnd(peer), End::kDropped);
    EXPECT_FALSE(source->UrlInfo().memory_done);
}

TEST_F(FtpPeerTest, MemoryFileLargerThanTheCapIsRefused) {
    ScriptedFtpServer::Options options;
    options.size = TFtpPeer::kMaxMemoryBody + 1;
    Serve(options, Pattern(1000));
    task_.size_known = false;
    RefPtr<TPeerId> source = Source("/game.torrent");
    source->UrlInfo().fetch_to_memory = true;
    TFtpPeer peer(task_);
    ASSERT_TRUE(peer.Attach(source));
    EXPECT_EQ(RunToEnd(peer), End::kDropped);
    EXPECT_EQ(source->penalty, TPeerObject::kServerErrorPenalty);
    EXPECT_TRUE(source->UrlInfo().memory_body.empty());
    EXPECT_TRUE(CommandsStartingWith("pasv").empty());
}

}  // namespace
}  // namespace kf
