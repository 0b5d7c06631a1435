// A private zelk-centre for one test: started from the build's bin folder on a free port, with its
// own store folder, and ended when the object goes. Tests elsewhere may include this header; the
// program must link libcurl (zelk_common does).
//
//   zelk::test::CentreProcess centre({"--result", "5"});
//   centre.SetAnswers("0\nstatus 500\n");  // optional: the answer to each document in turn
//   ... CoZelkExportIn_::CreateRemote("127.0.0.1:" + std::to_string(centre.port())) ...
//   centre.Stat("document_connections"), centre.StoredDocuments()
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zelk::test {

class CentreProcess {
 public:
  explicit CentreProcess(const std::vector<std::string>& extraArgs = {}) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "zelk-centre.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::vector<std::string> argv = {std::string(ZELK_BIN_DIR) + "/zelk-centre",
                                     "--port",
                                     "0",
                                     "--store",
                                     store().string(),
                                     "--port-file",
                                     (dir_ / "port").string(),
                                     "--answers",
                                     answers().string()};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "centre.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);

    // The port file appears complete once the server listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_ == 0) {
      std::ifstream in(dir_ / "port");
      if (!(in >> port_)) port_ = 0;
      int status = 0;
      if (port_ == 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("zelk-centre exited: " + ReadAll(log));
      }
      if (port_ == 0 && std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("zelk-centre did not start: " + ReadAll(log));
      }
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  ~CentreProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  CentreProcess(const CentreProcess&) = delete;
  CentreProcess& operator=(const CentreProcess&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path store() const { return dir_ / "store"; }
  // The answers file the centre reads for every document (see zelk-centre's requestdata.h); absent
  // until a test writes it.
  std::filesystem::path answers() const { return dir_ / "answers"; }
  void SetAnswers(const std::string& lines) const { std::ofstream(answers()) << lines; }

  // A counter of GET /stats ("connections", "requests", "documents", "document_connections").
  long Stat(const std::string& name) const {
    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    std::string body;
    const std::string url = "http://" + address() + "/stats";
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(
        h.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) -> size_t {
          static_cast<std::string*>(out)->append(d, s * n);
          return s * n;
        });
    if (curl_easy_perform(h.get()) != CURLE_OK) throw std::runtime_error("no stats from centre");
    std::istringstream in(body);
    std::string key;
    long value = 0;
    while (in >> key >> value) {
      if (key == name) return value;
    }
    throw std::runtime_error("centre has no counter " + name);
  }

  // The stored documents (file name -> bytes), in the order they came.
  std::vector<std::pair<std::string, std::string>> StoredDocuments() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : std::filesystem::directory_iterator(store())) {
      if (e.path().extension() == ".xml") {
        out.emplace_back(e.path().filename().string(), ReadAll(e.path().string()));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zelk::test
