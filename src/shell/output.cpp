/*
 * Joins text and newline before a single fwrite, under one mutex for both streams, so that lines
 * from several threads do not mix, then flushes.
 */
#include "shell/output.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace vorlune {
namespace {

std::mutex output_mutex;

void write_line(std::FILE* stream, std::string_view line) {
    std::string whole(line);
    whole += '\n';
    std::lock_guard lock(output_mutex);
    std::fwrite(whole.data(), 1, whole.size(), stream);
    std::fflush(stream);
}

}  // namespace

void write_stdout_line(std::string_view line) { write_line(stdout, line); }
void write_stderr_line(std::string_view line) { write_line(stderr, line); }

}  // namespace vorlune
