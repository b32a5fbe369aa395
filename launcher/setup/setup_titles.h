// The words the setup pages put in their texts where the model names
// nothing: the game's title ("this game") and its medium's noun ("ROM").
// Inline here so that the wizard and the progress modal, which draws inside
// it, share them without either calling the other.
#pragma once

#include "launcher/model/launcher_model.h"

namespace setup_pages {

inline const char* title_or_default(const LauncherModel* m) {
  return m && m->title && m->title[0] ? m->title : "this game";
}

inline const char* noun_or_default(const LauncherModel* m) {
  return m && m->media_noun && m->media_noun[0] ? m->media_noun : "ROM";
}

}  // namespace setup_pages
