// A loopback HTTP/1.1 server that answers like dockerd for two endpoints, so
// the client and curl can fetch bodies too large to seed into a real daemon:
//   GET  .../images/json    a list of 10,000 image records
//   POST .../images/create  a pull of 100 layers x 1,000 records, chunked in odd sizes
//   GET  .../_ping          "OK"
// Usage: vorlune_bench_server PORT (127.0.0.1 only; one thread per connection).
// PORT 0 takes a free port; the line "listening PORT" names the one taken.
#include "fixtures.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string fixed_answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nApi-Version: 1.40\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The pull body in chunks whose sizes cycle through odd primes, so chunk and
// line boundaries fall everywhere.
std::string chunked_pull_answer() {
    std::string body;
    for (const auto& line :
         vorlune::bench::pull_lines(vorlune::bench::pull_layers, vorlune::bench::pull_records_per_layer))
        body += line + "\r\n";
    static constexpr std::size_t sizes[] = {1, 7, 97, 509, 1021, 4093, 8191, 16381, 331, 65521};
    std::string out =
        "HTTP/1.1 200 OK\r\nApi-Version: 1.40\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    std::size_t at = 0, k = 0;
    while (at < body.size()) {
        const std::size_t n = std::min(sizes[k++ % std::size(sizes)], body.size() - at);
        char head[32];
        std::snprintf(head, sizeof head, "%zx\r\n", n);
        out += head;
        out.append(body, at, n);
        out += "\r\n";
        at += n;
    }
    return out + "0\r\n\r\n";
}

struct Answers {
    std::string list = fixed_answer(vorlune::bench::image_list_body(vorlune::bench::list_count));
    std::string pull = chunked_pull_answer();
    std::string ping =
        "HTTP/1.1 200 OK\r\nApi-Version: 1.40\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nOK";
    std::string missing =
        "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 23\r\n\r\n"
        "{\"message\":\"not found\"}";
};

void serve(tcp::socket socket, const Answers& answers) {
    boost::system::error_code error;
    asio::streambuf input;
    for (;;) {
        const std::size_t head_size = asio::read_until(socket, input, "\r\n\r\n", error);
        if (error) return;
        std::string head(asio::buffers_begin(input.data()), asio::buffers_begin(input.data()) + head_size);
        input.consume(head_size);
        std::size_t length = 0;
        for (const char* name : {"Content-Length: ", "content-length: "})
            if (auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + 16));
        if (input.size() < length) asio::read(socket, input, asio::transfer_exactly(length - input.size()), error);
        if (error) return;
        input.consume(length);

        const std::string target = head.substr(0, head.find("\r\n"));
        const std::string* answer = &answers.missing;
        if (target.find("/images/json") != std::string::npos)
            answer = &answers.list;
        else if (target.find("/images/create") != std::string::npos)
            answer = &answers.pull;
        else if (target.find("/_ping") != std::string::npos)
            answer = &answers.ping;
        // Written in 16 KB pieces, the way a streaming daemon hands them out.
        for (std::size_t at = 0; at < answer->size() && !error; at += 16384)
            asio::write(socket, asio::buffer(answer->data() + at, std::min<std::size_t>(16384, answer->size() - at)),
                        error);
        if (error) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: vorlune_bench_server PORT\n";
        return 2;
    }
    const Answers answers;
    asio::io_context context;
    tcp::acceptor acceptor(
        context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(argv[1]))));
    std::cout << "listening " << acceptor.local_endpoint().port() << std::endl;
    for (;;) {
        tcp::socket socket = acceptor.accept();
        socket.set_option(tcp::no_delay(true));
        std::thread(serve, std::move(socket), std::cref(answers)).detach();
    }
}
