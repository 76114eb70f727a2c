/*
 * Runs the API binary as a child process inside a private temporary folder that holds a generated
 * PHP settings file and the child's captured standard error, and offers curl-based requests
 * against it. The constructor writes the settings, forks and execs, then polls the error file for
 * the ready text. The destructor kills and reaps the child, then removes both files and the
 * folder. terminate sets pid_ to -1, so a later destructor skips the kill. http and make_key both
 * run external commands through run_command.
 */
#include "support/api_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/command.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

namespace zovezeri::testing {

ApiProcess::ApiProcess(const std::string& dbname, int server_port, const std::string& extra,
                       const std::string& ready) {
  // mkdtemp replaces the XXXXXX in tmpl in place, so dir_ gets the folder it actually created.
  char tmpl[] = "/tmp/zovezeri-api-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  settings_ = dir_ + "/config.inc.php";
  port_ = free_tcp_port();
  // The temporary ofstream is flushed and closed at the end of this statement, so the file is
  // complete before the fork.
  std::ofstream(settings_) << "<?php\n$dbuser='" << TestDb::user() << "';\n$dbpw='"
                           << TestDb::password() << "';\n$dbname='" << dbname
                           << "';\n$mivocronport='" << server_port << "';\n$apiport='" << port_
                           << "';\n"
                           << extra << "?>\n";
  const std::string err = dir_ + "/stderr.txt";
  pid_ = fork();
  if (pid_ == 0) {
    // In the child, standard error goes to the file that log() reads; exit code 127 marks a failed
    // redirect or exec.
    if (freopen(err.c_str(), "w", stderr) == nullptr) _exit(127);
    execl(ZOVEZERI_API, ZOVEZERI_API, "-c", settings_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // If the ready text never appears, the wait just ends after 10 s without an error, so callers
  // must check log() or running() themselves.
  while (log().find(ready) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

ApiProcess::~ApiProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(settings_.c_str());
  unlink((dir_ + "/stderr.txt").c_str());
  rmdir(dir_.c_str());
}

std::string ApiProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string ApiProcess::log() const {
  std::ifstream in(dir_ + "/stderr.txt");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// With WNOHANG, waitpid returns 0 while the child lives; once it has exited, this call reaps it
// and later calls return false.
bool ApiProcess::running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

int ApiProcess::terminate() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child ended by a signal, including this SIGTERM, reports -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

HttpReply http(const std::string& method, const std::string& url, const std::string& body,
               const std::vector<std::string>& headers) {
  // -D - writes the response headers to stdout ahead of the body, and -w appends a newline and the
  // status code, so the last line of output is the status.
  std::vector<std::string> argv = {
      "curl", "-s", "-S", "-X", method, "-D", "-", "-w", "\n%{http_code}", "--max-time", "30"};
  std::string file;
  // The body goes through a temporary file and --data-binary @file so curl sends its bytes
  // unchanged; the file is removed after the run.
  if (!body.empty()) {
    char tmpl[] = "/tmp/zovezeri-api-body-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0 || write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
      throw std::runtime_error("body file");
    close(fd);
    file = tmpl;
    argv.push_back("--data-binary");
    argv.push_back("@" + file);
  }
  for (const std::string& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  argv.push_back(url);
  const CommandResult r = run_command(argv, {}, 40000);
  if (!file.empty()) unlink(file.c_str());
  HttpReply reply;
  const size_t last = r.out.rfind('\n');
  // Output without a newline leaves the reply at status 0 with empty fields.
  if (last == std::string::npos) return reply;
  reply.status = atoi(r.out.c_str() + last + 1);
  std::string all = r.out.substr(0, last);
  // An interim "100 Continue" comes before the answer.
  while (all.rfind("HTTP/1.1 100", 0) == 0 && all.find("\r\n\r\n") != std::string::npos)
    all.erase(0, all.find("\r\n\r\n") + 4);
  // Headers and body split at the first blank line, e.g. "HTTP/1.1 200 OK\r\nContent-Type:
  // text/plain\r\n\r\nhi" gives body "hi"; with no blank line, everything counts as headers.
  const size_t split = all.find("\r\n\r\n");
  reply.headers = all.substr(0, split);
  reply.body = split == std::string::npos ? "" : all.substr(split + 4);
  // The 14 skipped characters are "Content-Type: ", and the match is case-sensitive.
  const size_t at = reply.headers.find("Content-Type: ");
  if (at != std::string::npos)
    reply.type = reply.headers.substr(at + 14, reply.headers.find("\r\n", at) - at - 14);
  return reply;
}

std::string make_key(const std::string& settings, const std::string& name,
                     const std::string& scopes) {
  const CommandResult r = run_command(
      {build_dir() + "/zovezeri_ctl", "-c", settings, "key", "add", name, "--scope", scopes});
  if (r.status != 0) throw std::runtime_error("key add: " + r.err);
  // Only the first line of the tool's output is returned as the key.
  return r.out.substr(0, r.out.find('\n'));
}

}  // namespace zovezeri::testing
