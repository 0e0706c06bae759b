// vt-fake-vnc: the scripted test RFB server as a program.
//
//   vt-fake-vnc [--port N] [--version 3|7|8] [--security 1,2,30] [--password P]
//               [--user U --ard-password P] [--size WxH] [--name TEXT] [--seed N] [--silent]
//               [--test-pattern] [--echo-clipboard] [--stop-reading] [--zrle-bomb MIB]
//               [--listen ADDRESS] [--changing-picture] [--pause-on-cut-text MS]
//               [--hostile-zrle] [--rate-mbit N] [--bell-flood] [--banner TEXT]
//
// Prints "port N" once listening, then every log line of the server. Reads
// commands from standard input, one a line: "bell", "cut TEXT", "resize W H",
// "picture SEED", "drop", "disconnect", "quit".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "fake_vnc_server.h"

int main(int argc, char** argv) {
  vt::testing::FakeVncOptions o;
  std::mutex out_mutex;
  o.on_log = [&](const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "vt-fake-vnc: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      o.port = static_cast<uint16_t>(std::stoi(value()));
    } else if (a == "--version") {
      o.minor = std::stoi(value());
    } else if (a == "--security") {
      o.security.clear();
      std::stringstream ss(value());
      std::string t;
      while (std::getline(ss, t, ',')) o.security.push_back(static_cast<uint8_t>(std::stoi(t)));
    } else if (a == "--password") {
      o.password = value();
    } else if (a == "--user") {
      o.ard_username = value();
    } else if (a == "--ard-password") {
      o.ard_password = value();
    } else if (a == "--size") {
      auto v = value();
      auto x = v.find('x');
      o.width = static_cast<uint16_t>(std::stoi(v.substr(0, x)));
      o.height = static_cast<uint16_t>(std::stoi(v.substr(x + 1)));
    } else if (a == "--name") {
      o.name = value();
    } else if (a == "--seed") {
      o.picture_seed = static_cast<uint32_t>(std::stoul(value()));
    } else if (a == "--silent") {
      o.silent = true;
    } else if (a == "--test-pattern") {
      o.test_pattern = true;
    } else if (a == "--echo-clipboard") {
      o.echo_clipboard = true;
    } else if (a == "--stop-reading") {
      o.stop_reading = true;
    } else if (a == "--zrle-bomb") {
      o.zrle_bomb = true;
      o.bomb_mib = static_cast<uint32_t>(std::stoul(value()));
    } else if (a == "--listen") {
      o.listen_address = value();
    } else if (a == "--changing-picture") {
      o.changing_picture = true;
    } else if (a == "--pause-on-cut-text") {
      o.pause_on_cut_text = std::chrono::milliseconds(std::stol(value()));
    } else if (a == "--hostile-zrle") {
      o.hostile_zrle = true;
    } else if (a == "--bell-flood") {
      o.bell_flood = true;
    } else if (a == "--banner") {
      o.banner = value();  // sent as it is: 12 bytes with the line feed for a valid one
    } else if (a == "--rate-mbit") {
      o.rate_mbit = std::stod(value());
    } else {
      std::cerr << "usage: vt-fake-vnc [--port N] [--version 3|7|8] [--security 1,2,30] [--password P] "
                   "[--user U --ard-password P] [--size WxH] [--name TEXT] [--seed N] [--silent] "
                   "[--test-pattern] [--echo-clipboard] [--stop-reading] [--zrle-bomb MIB] [--listen ADDRESS] "
                   "[--changing-picture] [--pause-on-cut-text MS] [--hostile-zrle] [--rate-mbit N] [--bell-flood] "
                   "[--banner TEXT]\n";
      return 2;
    }
  }
  vt::testing::FakeVncServer server(o);
  {
    std::lock_guard lock(out_mutex);
    std::cout << "port " << server.port() << std::endl;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::stringstream ss(line);
    std::string cmd;
    ss >> cmd;
    if (cmd == "bell") {
      server.bell();
    } else if (cmd == "cut") {
      server.send_cut_text(line.size() > 4 ? line.substr(4) : std::string());
    } else if (cmd == "resize") {
      int w = 0, h = 0;
      ss >> w >> h;
      server.resize(static_cast<uint16_t>(w), static_cast<uint16_t>(h));
    } else if (cmd == "picture") {
      uint32_t s = 0;
      ss >> s;
      server.set_picture(s);
    } else if (cmd == "drop") {
      server.drop_mid_update();
    } else if (cmd == "disconnect") {
      server.disconnect();
    } else if (cmd == "quit") {
      break;
    }
  }
  return 0;
}
