/*
 * Installs a built-in colour scheme for GtkSourceView and hands it out. On the first call the XML
 * below is written to the user's cache directory, and that directory is added to the default
 * scheme manager's search path. The manager then finds the scheme by its id on each call. If a
 * step fails, the lookup turns to the "classic" scheme instead.
 */
#include "app/pages/editor/editor_style.h"

#include <glib.h>

#include <string>

namespace zelk::app::editor {
namespace {

// Must equal the id attribute in the XML below: the manager looks schemes up by that id and not by
// file name, so a mismatch ends in the fallback.
constexpr const char* kSchemeId = "zelk-atom-one-light";

// Atom One Light's published palette, mapped onto the component's style names.
constexpr const char* kScheme = R"(<?xml version="1.0" encoding="UTF-8"?>
<style-scheme id="zelk-atom-one-light" name="Atom One Light" version="1.0">
  <color name="bg" value="#fafafa"/>
  <color name="fg" value="#383a42"/>
  <color name="comment" value="#a0a1a7"/>
  <color name="keyword" value="#a626a4"/>
  <color name="string" value="#50a14f"/>
  <color name="number" value="#986801"/>
  <color name="function" value="#4078f2"/>
  <color name="variable" value="#e45649"/>
  <color name="type" value="#c18401"/>
  <color name="builtin" value="#0184bc"/>
  <color name="line" value="#f0f0f1"/>
  <color name="gutter" value="#9d9d9f"/>
  <color name="selection" value="#e5e5e6"/>
  <style name="text" foreground="fg" background="bg"/>
  <style name="selection" background="selection"/>
  <style name="current-line" background="line"/>
  <style name="line-numbers" foreground="gutter" background="bg"/>
  <style name="search-match" background="#f8e9b4"/>
  <style name="bracket-match" foreground="fg" background="selection" bold="true"/>
  <style name="def:comment" foreground="comment" italic="true"/>
  <style name="def:keyword" foreground="keyword"/>
  <style name="def:statement" foreground="keyword"/>
  <style name="def:type" foreground="type"/>
  <style name="def:string" foreground="string"/>
  <style name="def:special-char" foreground="builtin"/>
  <style name="def:number" foreground="number"/>
  <style name="def:floating-point" foreground="number"/>
  <style name="def:decimal" foreground="number"/>
  <style name="def:boolean" foreground="number"/>
  <style name="def:constant" foreground="number"/>
  <style name="def:special-constant" foreground="number"/>
  <style name="def:identifier" foreground="variable"/>
  <style name="def:function" foreground="function"/>
  <style name="def:builtin" foreground="builtin"/>
  <style name="def:preprocessor" foreground="keyword"/>
  <style name="def:operator" foreground="builtin"/>
  <style name="def:error" foreground="variable" underline="error"/>
  <style name="js:built-in-function" foreground="builtin"/>
  <style name="js:built-in-object" foreground="type"/>
  <style name="yaml:key" foreground="variable"/>
  <style name="json:keyname" foreground="variable"/>
</style-scheme>
)";

}  // namespace

// The manager owns the returned scheme, so callers must not unref it.
GtkSourceStyleScheme* AtomOneLightScheme() {
  GtkSourceStyleSchemeManager* manager = gtk_source_style_scheme_manager_get_default();
  // The outcome is kept for the life of the process, failure included: later calls neither write
  // again nor retry.
  static const bool ready = [manager] {
    const std::string dir = std::string(g_get_user_cache_dir()) + "/zelk/editor-styles";
    // An existing directory also gives 0, so later runs of the program pass here too.
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return false;
    const std::string path = dir + "/atom-one-light.xml";
    // Length -1 means up to the terminating NUL. Each process writes the file anew, so a palette
    // changed above replaces the copy left by an earlier run.
    if (!g_file_set_contents(path.c_str(), kScheme, -1, nullptr)) return false;
    gtk_source_style_scheme_manager_prepend_search_path(manager, dir.c_str());
    // The manager keeps the list of schemes it has found; the rescan makes it read the directories
    // again, the new one included.
    gtk_source_style_scheme_manager_force_rescan(manager);
    return true;
  }();
  // This can be null even when the setup succeeded, for example if the XML does not parse, so the
  // result is checked again before it is returned.
  GtkSourceStyleScheme* scheme = ready ? gtk_source_style_scheme_manager_get_scheme(manager, kSchemeId) : nullptr;
  return scheme ? scheme : gtk_source_style_scheme_manager_get_scheme(manager, "classic");
}

}  // namespace zelk::app::editor
