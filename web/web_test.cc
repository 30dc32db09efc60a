#include "web/web.h"

#include <gtest/gtest.h>

#include "web/web_pages.h"

TEST(Web, RequestTargets) {
  struct {
    std::string target, path, cert, q;
  } cases[] = {
      {"/", "/", "", ""},
      {"/?cert=web01&q=disk+full", "/", "web01", "disk full"},
      {"/?q=%3Cscript%3E&cert=a%2Fb", "/", "a/b", "<script>"},
      {"/run/12?after=3", "/run/12", "", ""},
      {"/?q=100%&cert", "/", "", "100%"},
      {"/?q=%zz%4", "/", "", "%zz%4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::TargetPath(c.target), c.path) << c.target;
    EXPECT_EQ(web::QueryValue(c.target, "cert"), c.cert) << c.target;
    EXPECT_EQ(web::QueryValue(c.target, "q"), c.q) << c.target;
  }
}

TEST(Web, EverythingFromClientsIsEscaped) {
  EXPECT_EQ(web::Html("<img src=x onerror=\"a('b')\">&\x1b[2J"),
            "&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;\\x1b[2J");
  store::Run run{5, "<b>web01</b>", "ipv4:127.0.0.1:1", false, 0, 0, store::Ending::kRunning, 1, 10};
  store::Line line{5, 1, 0, 0, "std<out>", "</script><script>alert(1)</script>", true};
  std::string page = web::RunPage(run, {line});
  EXPECT_EQ(page.find("<b>web01"), std::string::npos);
  EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("new EventSource('/events/5?after=1')"), std::string::npos);
  // Live events carry text as JSON strings, added to the page as text.
  EXPECT_EQ(web::LineEvent(line),
            "{\"seq\":1,\"time\":\"1970-01-01T00:00:00Z\",\"pipe\":\"std<out>\","
            "\"text\":\"</script><script>alert(1)</script>\"}");
  run.ending = store::Ending::kAnswered;
  EXPECT_EQ(web::RunPage(run, {line}).find("EventSource"), std::string::npos);
  // The command as the client told it is the client's text too.
  run.command = "echo '<script>x</script>'";
  run.signal = "<killed>";
  run.durationNs = 2500000000;
  page = web::RunPage(run, {line});
  EXPECT_NE(page.find("<p id=\"outcome\">command <code>echo &#39;&lt;script&gt;x&lt;/script&gt;&#39;</code>: "
                      "<span class=\"status failed\">signal: &lt;killed&gt;</span> after 2.5 s</p>"),
            std::string::npos)
      << page;
  page = web::RunsPage("web01", {run});
  EXPECT_NE(page.find("<td class=\"status failed\">signal: &lt;killed&gt;</td><td>2.5 s</td>"
                      "<td class=\"text\">echo &#39;&lt;script&gt;x&lt;/script&gt;&#39;</td>"),
            std::string::npos)
      << page;
}
