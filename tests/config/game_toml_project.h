// A throwaway project holding one game.toml, for the game.toml reader tests.
#pragma once

#include <stdexcept>
#include <string>

#include "config/config_loader.h"
#include "tests/support/testsupport.h"

namespace tw_test {

// The smallest valid head of a game.toml: [game] and [recompiler].
inline const std::string kGameTomlHead =
    "[game]\nname = \"G\"\nexe = \"MAIN.EXE\"\nload_address = \"80010000\"\ntext_size = \"2000\"\n"
    "[recompiler]\nseeds = \"seeds.txt\"\n";

struct GameTomlProject {
  TempDir dir;
  fs::path config;
  // `tables` follows the head.
  explicit GameTomlProject(const std::string& tables) : config(dir.path() / "game.toml") {
    fs::create_directory(dir / ".git");
    write_text(config, kGameTomlHead + tables);
  }
  TarnwheelV4::GameConfig load() const { return TarnwheelV4::load_game_config(config); }
  // The std::runtime_error message of the load, with the configuration path
  // replaced by "@"; "" when the load succeeds.
  std::string error() const {
    try {
      load();
    } catch (const std::runtime_error& e) {
      std::string msg = e.what();
      const std::string path = config.string();
      for (size_t at = msg.find(path); at != std::string::npos; at = msg.find(path, at + 1)) {
        msg.replace(at, path.size(), "@");
      }
      return msg;
    }
    return "";
  }
};

}  // namespace tw_test
