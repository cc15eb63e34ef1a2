// The application context the launcher hands to the window framework.
#include "app/context.hpp"

#include <gtest/gtest.h>

#include "app/generated.hpp"

namespace mg::launcher {
namespace {

TEST(AppContext, HoldsTheOneHiddenFramelessMainWindowAndFourPageScripts) {
  auto table = embedded_asset_table();
  // build_context assembles the configuration, scripts, icons and permissions from the compiled-in
  // asset table.
  auto ctx = MUST(build_context(table));
  const auto& c = ctx.configuration;
  EXPECT_EQ(c.product_name, "Marrowgate");
  EXPECT_EQ(c.version, "0.1.2");
  EXPECT_EQ(c.identifier, "com.quillfen.marrowgate");
  ASSERT_EQ(c.window_list.size(), 1u);
  const shell::WindowSettings& w = c.window_list[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Marrowgate");
  EXPECT_EQ(w.width, 1376);
  EXPECT_EQ(w.height, 768);
  // The single window is created and centered but hidden and frameless, at a fixed size.
  EXPECT_TRUE(w.create && w.center && w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.visible || w.decorations || w.resizable || w.transparent || w.zoom_hotkeys ||
               w.skip_taskbar);
  EXPECT_EQ(w.background.r, 11);
  EXPECT_EQ(w.background.g, 9);
  EXPECT_EQ(w.background.b, 8);
  EXPECT_EQ(w.background.a, 255);
  EXPECT_TRUE(c.global_page_object);
  EXPECT_EQ(c.frontend_folder, "ui");

  // Four scripts go into every page, in order: the global object first, then the dialog, opener
  // and updater parts.
  ASSERT_EQ(ctx.global_page_scripts.size(), 4u);
  EXPECT_NE(ctx.global_page_scripts[0].find("'hearth'"), std::string::npos);
  EXPECT_NE(ctx.global_page_scripts[1].find("h.dialog"), std::string::npos);
  EXPECT_NE(ctx.global_page_scripts[2].find("h.opener"), std::string::npos);
  EXPECT_NE(ctx.global_page_scripts[3].find("h.updater"), std::string::npos);

  EXPECT_EQ(ctx.package.name, "Marrowgate");
  EXPECT_EQ(ctx.package.package_name, "marrowgate-launcher");
  EXPECT_EQ(ctx.package.version, (shell::SemVer{0, 1, 2, "", ""}));
  EXPECT_TRUE(ctx.package.authors.empty() && ctx.package.description.empty());
  EXPECT_FALSE(ctx.app_icon || ctx.tray_icon);
  ASSERT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(ctx.default_window_icon->width, 32);
  EXPECT_EQ(ctx.default_window_icon->height, 32);
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 32u * 32 * 4);

  // The context keeps views of the same compiled-in data.
  EXPECT_EQ(ctx.asset_table.file_map.files.data(), table.file_map.files.data());
  EXPECT_EQ(ctx.asset_table.global_script_hashes.size(), 2u);
  ASSERT_EQ(ctx.asset_table.page_hashes.size(), 1u);
  EXPECT_EQ(ctx.asset_table.page_hashes[0].page, "/index.html");
  // The index page lists no hashes of its own; its script hashes are the two global ones.
  EXPECT_TRUE(ctx.asset_table.page_hashes[0].hashes.empty());
  // The permission table is pinned at 106 entries, so adding or removing a permission means
  // updating this test.
  EXPECT_EQ(ctx.authority.allow_table.size(), 106u);
}

TEST(AppContext, PagePolicyAndSelfUpdateNameTheBuiltInSite) {
  auto c = app_configuration();
  // The img-src of the policy and the updater endpoint both use the origin of the built-in site
  // address.
  const std::string origin = site_origin(MG_SITE_URL);
  ASSERT_TRUE(c.page_policy);
  EXPECT_EQ(*c.page_policy, "default-src 'self'; img-src 'self' data: hearthfile: " + origin +
                                "; style-src 'self' 'unsafe-inline'; font-src 'self'; "
                                "connect-src hearthipc: http://hearthipc.localhost");
  ASSERT_EQ(c.plugin_settings.size(), 1u);
  // The updater settings must serialize in exactly this key order, with the built-in self-update
  // key.
  EXPECT_EQ(boost::json::serialize(c.plugin_settings.at("updater")),
            "{\"endpoints\":[\"" + origin + "/launcher/latest.json\"],\"pubkey\":\"" +
                MG_SELF_UPDATE_KEY + "\",\"windows\":{\"installMode\":\"passive\"}}");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.ico"}));
}

TEST(AppContext, SiteOriginIsSchemeAndHost) {
  // site_origin keeps scheme, host and port, and drops any path, query or trailing slash.
  EXPECT_EQ(site_origin("https://marrowgate.example"), "https://marrowgate.example");
  EXPECT_EQ(site_origin("https://marrowgate.example/"), "https://marrowgate.example");
  EXPECT_EQ(site_origin("https://h.example:8443/x/y?z"), "https://h.example:8443");
  EXPECT_EQ(site_origin("http://127.0.0.1:9000"), "http://127.0.0.1:9000");
}

TEST(AppContext, IconsAreDrawnAtEverySize) {
  // Each listed size decodes to a square PNG of that size; a size not in the list gives no bytes.
  for (int size : icon_sizes()) {
    auto png = icon_png(size);
    ASSERT_FALSE(png.empty()) << size;
    auto image = shell::decode_png(png.data(), png.size());
    ASSERT_TRUE(image) << size;
    EXPECT_EQ(image->width, size);
    EXPECT_EQ(image->height, size);
  }
  EXPECT_TRUE(icon_png(33).empty());
}

TEST(SemVer, ParsesOnlyWellFormedVersions) {
  auto v = MUST(shell::SemVer::parse("1.20.3-rc.1+b.5"));
  EXPECT_EQ(v, (shell::SemVer{1, 20, 3, "rc.1", "b.5"}));
  // Rejected: missing or extra parts, leading zeros in numbers or in numeric pre-release parts, an
  // empty pre-release and non-digit parts.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1..3"}) {
    EXPECT_FALSE(shell::SemVer::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace mg::launcher
