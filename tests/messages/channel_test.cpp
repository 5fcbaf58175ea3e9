/*
 * Checks the unbounded channel that carries messages between threads: what each end sees when the
 * other is gone, the order of values and their lifetime. Senders can be copied, and the channel
 * counts as disconnected once the last copy is destroyed and the queue is empty. The tests end a
 * sender or receiver by moving it into a local of an inner block. Queued values outlive their
 * senders but not the receiver.
 */
#include "messages/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorlune {
namespace {

TEST(Channel, TryRecvTellsEmptyFromDisconnected) {
    auto [tx, rx] = unbounded_channel<int>();
    auto first = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<RecvError>(first));
    EXPECT_EQ(std::get<RecvError>(first), RecvError::Empty);

    // send returns an empty optional on success and the refused value otherwise.
    EXPECT_FALSE(tx.send(7).has_value());
    { Sender<int> dropped = std::move(tx); }
    // The queued value still comes out after the last sender is gone.
    auto queued = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<int>(queued));
    EXPECT_EQ(std::get<int>(queued), 7);
    auto after = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<RecvError>(after));
    EXPECT_EQ(std::get<RecvError>(after), RecvError::Disconnected);
    // On a disconnected, empty channel the blocking recv returns empty instead of waiting.
    EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, SendToDroppedReceiverHandsTheValueBack) {
    auto [tx, rx] = unbounded_channel<std::string>();
    { Receiver<std::string> gone = std::move(rx); }
    auto back = tx.send("kept");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, "kept");
    std::vector<std::string> batch{"a", "b"};
    // Unlike send, send_all does not hand values back: it returns false and leaves the batch
    // empty.
    EXPECT_FALSE(tx.send_all(batch));
    EXPECT_TRUE(batch.empty());
}

TEST(Channel, ClonesKeepTheChannelOpenUntilTheLastIsDropped) {
    auto [tx, rx] = unbounded_channel<int>();
    auto clone = std::make_unique<Sender<int>>(tx);
    { Sender<int> original = std::move(tx); }
    EXPECT_EQ(std::get<RecvError>(rx.try_recv()), RecvError::Empty);
    clone.reset();
    EXPECT_EQ(std::get<RecvError>(rx.try_recv()), RecvError::Disconnected);
}

// Odd producers hand over batches of 1 to 7 values at once.
TEST(Channel, EachSendersOrderSurvivesManyProducers) {
    auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
    constexpr int producers = 4, per_producer = 5000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([p, tx = tx] {
            std::vector<std::pair<int, int>> batch;
            std::size_t batch_size = 1;
            for (int i = 0; i < per_producer; ++i) {
                // Even producers send one value at a time, so single sends and batches interleave
                // in one queue.
                if (p % 2 == 0) {
                    tx.send({p, i});
                    continue;
                }
                batch.emplace_back(p, i);
                // The last value goes out even if the batch is not full, or the total would fall
                // short.
                if (batch.size() < batch_size && i + 1 < per_producer) continue;
                EXPECT_TRUE(tx.send_all(batch));
                EXPECT_TRUE(batch.empty());
                // Steps through 1 to 7 and back: 7 % 7 + 1 is 1.
                batch_size = batch_size % 7 + 1;
            }
        });
    { auto dropped = std::move(tx); }
    // next holds the number expected from each producer. The loop below ends only because the
    // test's own sender was dropped above.
    std::vector<int> next(producers, 0);
    int received = 0;
    while (auto v = rx.recv()) {
        EXPECT_EQ(v->second, next[v->first]) << "producer " << v->first;
        next[v->first] = v->second + 1;
        ++received;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(received, producers * per_producer);
}

// Values span many of the queue's blocks; those never received are
// destroyed with the receiver, each once, and what is received keeps order
// while emptied blocks are reused.
TEST(Channel, ValuesAcrossBlocksComeOutInOrderAndLeftOnesAreDestroyedOnce) {
    auto counted = std::make_shared<int>(0);
    auto [tx, rx] = unbounded_channel<std::pair<int, std::shared_ptr<int>>>();
    int sent = 0, received = 0;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 700; ++i) tx.send({sent++, counted});
        for (int i = 0; i < 500; ++i) {
            auto v = rx.try_recv();
            ASSERT_TRUE((std::holds_alternative<std::pair<int, std::shared_ptr<int>>>(v)));
            EXPECT_EQ(std::get<0>(v).first, received++);
        }
    }
    // Three rounds send 2100 values and take 1500, so 600 queued copies and the local pointer make
    // 601.
    EXPECT_EQ(counted.use_count(), 1 + sent - received);
    { auto gone = std::move(rx); }
    EXPECT_EQ(counted.use_count(), 1);
}

}  // namespace
}  // namespace vorlune
