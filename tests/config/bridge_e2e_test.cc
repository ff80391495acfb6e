// The older bridge script, run in a real web view: what it sets up with and without the shell's
// page API, and what its methods send.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "config/assets.h"

namespace {

// Wraps WebKit's callback interface in blocking calls: each starts its work, then runs the main
// loop until a callback sets a flag. The constructor hands this object's address to the signal
// handler, so a WebView must stay where it was built.
class WebView {
 public:
  WebView() {
    window_ = gtk_offscreen_window_new();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<WebView*>(self)->loaded_ = true;
                     }),
                     this);
  }
  // The container took over the view's floating reference, so destroying the window releases the
  // view as well.
  ~WebView() { gtk_widget_destroy(window_); }

  bool load_blank_page() {
    // Cleared before the load starts, or the flag left by an earlier page would end the wait at
    // once.
    loaded_ = false;
    webkit_web_view_load_html(view_, "<!DOCTYPE html><html><body></body></html>", "https://app.test/home");
    return spin([&] { return loaded_; });
  }

  // The script's completion value as text, or nothing when it threw.
  std::optional<std::string> evaluate(const std::string& script) {
    struct Result {
      bool done = false;
      std::optional<std::string> text;
    } result;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* async, gpointer data) {
          // A C callback cannot capture, so the local result comes in through the user data
          // pointer.
          auto* out = static_cast<Result*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
          if (value) {
            char* text = jsc_value_to_string(value);
            // Copies the text into the string before the C buffer, which belongs to the caller, is
            // freed.
            out->text = text;
            g_free(text);
            g_object_unref(value);
          } else {
            ADD_FAILURE() << (error ? error->message : "script failed");
            g_clear_error(&error);
          }
          // Set on the error path too, so a script that throws ends the wait immediately and
          // leaves the text empty.
          out->done = true;
        },
        &result);
    spin([&] { return result.done; });
    return result.text;
  }

 private:
  // WebKit delivers its callbacks through the default main context on this thread, so a plain
  // sleep here would never see the flag change.
  template <typename Done>
  bool spin(Done done) {
    // A generous bound on real time; each step returns as soon as the engine has done its work.
    gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    // Asks once more, so work completed by the last iteration counts even if the deadline passed
    // meanwhile.
    return done();
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
};

std::string bridge_text() {
  auto bytes = config::embedded_asset_table().get("/bridge.js");
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

class BridgeScript : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so the tests can use the view
  // without checking it.
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    ASSERT_TRUE(view_.emplace().load_blank_page());
  }
  // Optional because GTK must be initialised before a view can be made; emplace builds it in
  // place, which keeps the address held by its signal handler valid.
  std::optional<WebView> view_;
};

TEST_F(BridgeScript, SendsItsCommandsThroughThePageApi) {
  // A stand-in page API records the calls; timers are held so the test decides when they fire.
  const std::string setup = R"JS(
    window.calls = [];
    window.timers = [];
    window.setTimeout = function (fn, ms) { timers.push({ fn: fn, ms: ms }); return timers.length; };
    window.__korviShell = { core: { invoke: function (name, args) {
      calls.push([name, args]);
      return Promise.reject("ignored");
    } } };
  )JS";
  // Both notices are read before the first timer is fired by hand. The style object is fetched
  // early as well, because that timer removes its element from the page, leaving one of the two.
  const std::string exercise = R"JS(
    __korviBridge.setBadgeCount(-3);
    __korviBridge.setBadgeCount(7.9);
    __korviBridge.setBadgeCount("12");
    __korviBridge.showNotification("Title", "Body");
    __korviBridge.setTrayTooltip("Tip");
    __korviDownloadFailed();
    __korviDownloadFailed();
    var shown = Array.from(document.body.children).map(function (e) { return e.textContent; });
    var firstStyle = document.body.children[0].style;
    var delays = timers.map(function (t) { return t.ms; });
    timers[0].fn();
    JSON.stringify({
      desktop: window.__KORVI_DESKTOP === true,
      methods: Object.keys(__korviBridge).sort(),
      calls: calls, shown: shown, delays: delays,
      afterFirstTimer: document.body.children.length,
      position: firstStyle.position, zIndex: firstStyle.zIndex, background: firstStyle.background
    });
  )JS";
  ASSERT_TRUE(view_->evaluate(setup + bridge_text() + "\ntrue"));
  auto text = view_->evaluate(exercise);
  ASSERT_TRUE(text);
  auto result = nlohmann::json::parse(*text);
  EXPECT_TRUE(result["desktop"]);
  EXPECT_EQ(result["methods"], nlohmann::json::parse(R"(["setBadgeCount","setTrayTooltip","showNotification"])"));
  EXPECT_EQ(result["calls"], nlohmann::json::parse(R"([
    ["set_badge_count", {"count": 0}],
    ["set_badge_count", {"count": 7}],
    ["set_badge_count", {"count": 12}],
    ["show_notification", {"title": "Title", "body": "Body"}],
    ["set_tray_tooltip", {"text": "Tip"}]
  ])"));
  EXPECT_EQ(result["shown"],
            nlohmann::json::parse(R"(["Download failed. Please try again.", "Download failed. Please try again."])"));
  // Each notice sets its own timer of 5000 milliseconds; a shared one would show a single entry
  // here.
  EXPECT_EQ(result["delays"], nlohmann::json::parse("[5000, 5000]"));
  EXPECT_EQ(result["afterFirstTimer"], 1);
  EXPECT_EQ(result["position"], "fixed");
  EXPECT_EQ(result["zIndex"], "9999");
}

// No setup script comes first, so the bridge meets a page without the shell object. It must
// neither throw, which would leave the text empty, nor define any of the three globals.
TEST_F(BridgeScript, DoesNothingWithoutThePageApi) {
  auto text = view_->evaluate(bridge_text() + R"JS(
    JSON.stringify([typeof window.__KORVI_DESKTOP, typeof window.__korviBridge,
                    typeof window.__korviDownloadFailed]);
  )JS");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"(["undefined","undefined","undefined"])");
}

}  // namespace
