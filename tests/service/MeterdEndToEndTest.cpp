// The built quorvan-meterd against two simulated meters, each on its own pty
// behind a COMn alias in a temporary XDG_CONFIG_HOME: what /metrics shows,
// a silent meter beside a healthy one, a pulled adapter, SIGHUP and
// SIGTERM; Debian's prometheus scraping it (over HTTPS with a user too),
// with the packaged alerting rules loaded and every query of the packaged
// Grafana dashboard run against it; the status page in headless chromium;
// and mosquitto hearing a renamed meter leave.
#include "CBasicAuth.h"
#include "CChildProcess.h"
#include "CMeterSim.h"
#include "CSerial.h"
#include "Chromium.h"
#include "MeterdScrape.h"
#include "MqttBroker.h"
#include "MqttProbe.h"
#include "TempConfig.h"
#include "TestCerts.h"
#include "TestHost.h"
#include "TestHttp.h"
#include "TestWait.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

size_t CountOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::string Get(int port, const std::string& path)
{
    return HttpGet(port, path);
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A JSON string's value as written between its quotes, unescaped (\" and \\).
std::string JsonUnescaped(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        out += text[i] == '\\' && i + 1 < text.size() ? text[++i] : text[i];
    return out;
}

class MeterdEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_config.Dir().empty());
        StartMeter(m_battery, 3, kBatteryState);
        StartMeter(m_solar, 4, kSolarState);
    }

    void StartMeter(CMeterSim& sim, int com, const SimMeterState& state)
    {
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        sim.SetState(state);
        ASSERT_TRUE(sim.LinkCom(com, &error)) << error;
    }

    std::string ConfigPath() const { return m_config.Dir() + "/meterd.toml"; }

    // Two lines, one meter on each; `solarName` renames the second.
    void WriteConfig(const std::string& interval, const std::string& solarName = "solar") const
    {
        std::ofstream(ConfigPath())
            << "interval = \"" << interval << "\"\n"
            << "[http]\nlisten = \"127.0.0.1:0\"\n"
            << "[[line]]\nport = \"COM3\"\n"
            << "  [[line.meter]]\n  name = \"battery\"\n  address = 1\n"
            << "[[line]]\nport = \"COM4\"\n"
            << "  [[line.meter]]\n  name = \"" << solarName << "\"\n  address = 7\n";
    }

    // `extra` goes at the end of the file ([mqtt], [http.tls] ...; a
    // [http] table is then its own, listening on any free port).
    void StartService(const std::string& interval = "200ms", const std::string& extra = "")
    {
        WriteConfig(interval);
        if (!extra.empty()) {
            std::string text = ReadText(ConfigPath());
            const std::string http = "[http]\nlisten = \"127.0.0.1:0\"\n";
            if (extra.find("[http]") != std::string::npos)
                text.replace(text.find(http), http.size(), "");
            std::ofstream(ConfigPath()) << text << extra;
        }
        ASSERT_TRUE(m_service.Start(QUORVAN_METERD_PATH, {"--config", ConfigPath()}));
        m_port = ServedPort(m_service.WaitForErrorLine("serving metrics on", 5000));
        ASSERT_NE(m_port, 0) << m_service.Err();
    }

    // Debian's prometheus on a free loopback port, scraping every second
    // with `scrapeConfigs` (the YAML list's items) and the packaged rules.
    void StartPrometheus(const std::string& scrapeConfigs)
    {
        m_promPort = FreeLoopbackPort();
        std::ofstream(m_config.Dir() + "/prometheus.yml")
            << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            << "rule_files:\n  - " << kRules << "\n"
            << "scrape_configs:\n"
            << scrapeConfigs;
        ASSERT_TRUE(m_prometheus.Start(
            "/usr/bin/prometheus",
            {"--config.file=" + m_config.Dir() + "/prometheus.yml",
             "--storage.tsdb.path=" + m_config.Dir() + "/prometheus",
             "--web.listen-address=127.0.0.1:" + std::to_string(m_promPort), "--log.level=warn"}));
    }
    // An instant query's JSON answer.
    std::string Query(const std::string& promql) const
    {
        return Get(m_promPort, "/api/v1/query?query=" + UrlEncoded(promql));
    }
    void StopPrometheus()
    {
        m_prometheus.Signal(SIGTERM);
        const ChildResult r = m_prometheus.Finish(10000);
        EXPECT_EQ(r.status, 0) << r.err;
    }

    static constexpr const char* kRules =
        QUORVAN_SOURCE_DIR "/packaging/prometheus/quorvan-meterd-rules.yml";
    static constexpr const char* kDashboard =
        QUORVAN_SOURCE_DIR "/packaging/grafana/quorvan-meterd-dashboard.json";

    std::string Scrape() const { return Get(m_port, "/metrics"); }

    // Waits until every part is in one scrape.
    bool WaitForMetrics(std::initializer_list<std::string> parts,
                        std::chrono::milliseconds limit = 10000ms) const
    {
        return MetricsShow(m_port, parts, limit);
    }

    TempConfig m_config;  // before the meters: their aliases go in here
    CMeterSim m_battery, m_solar;
    CChildProcess m_service;
    int m_port = 0;
    CChildProcess m_prometheus;
    int m_promPort = 0;
};

TEST_F(MeterdEndToEnd, BothMetersShowTheirValues)
{
    StartService();
    EXPECT_TRUE(WaitForMetrics(
        {"quorvan_meter_info{meter=\"battery\",port=\"COM3\",address=\"1\"} 1\n",
         "quorvan_meter_info{meter=\"solar\",port=\"COM4\",address=\"7\"} 1\n",
         "quorvan_meterd_line_open{line=\"COM3\"} 1\n",
         "quorvan_meterd_config_last_reload_successful 1\n", "quorvan_meter_up" + kBattery + " 1\n",
         "quorvan_meter_voltage_volts" + kBattery + " 51.23\n",
         "quorvan_meter_current_amperes" + kBattery + " 4.50\n",
         "quorvan_meter_power_watts" + kBattery + " 230.5\n",
         "quorvan_meter_energy_joules_total" + kBattery + " 44442000\n",
         "quorvan_meter_up" + kSolar + " 1\n", "quorvan_meter_voltage_volts" + kSolar + " 48.00\n",
         "quorvan_meter_voltage_alarm" + kSolar + " 0\n"}))
        << Scrape();
    // Each meter was asked by its own address.
    EXPECT_EQ(m_solar.LastRequest().at(0), 7);
    EXPECT_EQ(m_battery.LastRequest().at(0), 1);
    const std::string log = m_service.Err();
    EXPECT_TRUE(
        Contains(log, "meter battery (COM3, address 1) up: 51.23 V  4.50 A  230.5 W  12345 Wh"))
        << log;
    EXPECT_TRUE(Contains(log, "polling 2 lines, 2 meters, every 200 ms")) << log;
}

// A meter that stops answering is down, without its old values, while its
// neighbour goes on being polled; the log says so once, not once per poll.
TEST_F(MeterdEndToEnd, SilentMeterIsDownItsNeighbourStaysUp)
{
    StartService();
    ASSERT_TRUE(WaitForMetrics({"quorvan_meter_up" + kSolar + " 1\n"}));
    SimFaults silent;
    silent.silent = true;
    m_solar.SetFaults(silent);
    ASSERT_TRUE(WaitForMetrics({"quorvan_meter_up" + kSolar + " 0\n"})) << Scrape();
    const unsigned batteryAnswers = m_battery.AnswerCount();
    ASSERT_TRUE(WaitFor([&] { return m_battery.AnswerCount() >= batteryAnswers + 3; }));
    const std::string text = Scrape();
    EXPECT_TRUE(Contains(text, "quorvan_meter_up" + kBattery + " 1\n")) << text;
    EXPECT_FALSE(Contains(text, "quorvan_meter_voltage_volts" + kSolar)) << text;
    EXPECT_FALSE(Contains(text, "quorvan_meter_energy_joules_total" + kSolar)) << text;
    EXPECT_TRUE(Contains(text, "quorvan_meter_last_reading_timestamp_seconds" + kSolar)) << text;
    EXPECT_TRUE(Contains(text, "quorvan_meter_poll_failures_total" + kSolar)) << text;

    m_solar.ClearFaults();
    ASSERT_TRUE(WaitForMetrics({"quorvan_meter_voltage_volts" + kSolar + " 48.00\n"}));
    const std::string log = m_service.Err();
    EXPECT_EQ(CountOf(log, "meter solar (COM4, address 7) down: no answer"), 1u) << log;
    EXPECT_EQ(CountOf(log, "meter solar (COM4, address 7) up:"), 2u) << log;
    EXPECT_FALSE(Contains(log, "line lost")) << log;
}

// With the real first pause of 1 s: the line is lost, its meter down, and the
// adapter plugged back in behind the same alias is reopened.
TEST_F(MeterdEndToEnd, PulledAdapterIsReopened)
{
    StartService();
    ASSERT_TRUE(WaitForMetrics({"quorvan_meter_up" + kBattery + " 1\n"}));
    m_battery.HangUp();
    ASSERT_TRUE(WaitForMetrics({"quorvan_meter_up" + kBattery + " 0\n"})) << m_service.Err();
    EXPECT_FALSE(Contains(Scrape(), "quorvan_meter_voltage_volts" + kBattery));
    std::string error;
    ASSERT_TRUE(m_battery.Replug(&error)) << error;
    EXPECT_FALSE(m_service.WaitForErrorLine("COM3", 5000).empty());
    ASSERT_TRUE(WaitForMetrics({"quorvan_meter_voltage_volts" + kBattery + " 51.23\n"}))
        << m_service.Err();
    const std::string log = m_service.Err();
    EXPECT_TRUE(Contains(log, ": line lost: transport failure: ")) << log;
    EXPECT_TRUE(Contains(log, "; reopening in 1 s")) << log;
    EXPECT_TRUE(Contains(log, ": line reopened")) << log;
    EXPECT_TRUE(Contains(Scrape(), "quorvan_meter_up" + kSolar + " 1\n"));
}

// SIGHUP: a bad file leaves everything running; a changed one restarts only
// the line that changed, the other keeps its port open.
TEST_F(MeterdEndToEnd, SighupReloadsOnlyWhatChanged)
{
    StartService();
    ASSERT_TRUE(WaitForMetrics(
        {"quorvan_meter_up" + kBattery + " 1\n", "quorvan_meter_up" + kSolar + " 1\n"}));
    std::ofstream(ConfigPath()) << "interval = \"1s\"\n[[line]]\nport = \"COM3\"\nadress = 1\n";
    m_service.Signal(SIGHUP);
    const std::string refused = m_service.WaitForErrorLine("not reloaded", 5000);
    EXPECT_TRUE(Contains(refused, "configuration not reloaded, the running one stays: " +
                                      ConfigPath() + ":4: unknown key 'adress' in [[line]]"))
        << m_service.Err();
    EXPECT_TRUE(WaitForMetrics({"quorvan_meterd_config_last_reload_successful 0\n"}));

    WriteConfig("300ms", "solar2");
    m_service.Signal(SIGHUP);
    const std::string done = m_service.WaitForErrorLine("configuration reloaded", 5000);
    EXPECT_TRUE(Contains(done, "1 line kept, 1 started, 1 stopped; now polling every 300 ms"))
        << m_service.Err();
    ASSERT_TRUE(WaitForMetrics({"quorvan_meter_up{meter=\"solar2\"} 1\n",
                                "quorvan_meter_up" + kBattery + " 1\n",
                                "quorvan_meterd_config_last_reload_successful 1\n"}));
    EXPECT_FALSE(Contains(Scrape(), kSolar)) << "the old meter is forgotten";
    const std::string log = m_service.Err();
    EXPECT_EQ(CountOf(log, "COM3 ("), 1u) << "the kept line was not reopened:\n" << log;
    EXPECT_EQ(CountOf(log, "line opened"), 3u) << log;
}

// SIGTERM while a poll waits for a silent meter: the service ends within
// 2 s, its exit is clean, and both ports can be opened again at once.
TEST_F(MeterdEndToEnd, SigtermEndsWithinTwoSecondsAndReleasesThePorts)
{
    StartService();
    ASSERT_TRUE(WaitForMetrics({"quorvan_meter_up" + kSolar + " 1\n"}));
    SimFaults silent;
    silent.silent = true;
    m_solar.SetFaults(silent);
    ASSERT_FALSE(m_service.WaitForErrorLine("meter solar (COM4, address 7) down", 5000).empty());
    const unsigned heard = m_solar.RequestCount();
    ASSERT_TRUE(WaitFor([&] { return m_solar.RequestCount() > heard; }));  // a read is under way

    const auto sent = Clock::now();
    m_service.Signal(SIGTERM);
    const ChildResult r = m_service.Finish(5000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(Clock::now() - sent, 2000ms);
    EXPECT_TRUE(Contains(r.err, "stopping on SIGTERM\nstopped\n")) << r.err;
    for (CMeterSim* sim : {&m_battery, &m_solar}) {
        CSerial port;
        port.m_strDevicePath = sim->DevicePath();
        EXPECT_EQ(port.Open(), 1) << port.LastError();
    }
}

TEST_F(MeterdEndToEnd, CheckAndBadConfigurationExitStatus)
{
    WriteConfig("1s");
    ASSERT_TRUE(m_service.Start(QUORVAN_METERD_PATH, {"--check", "--config", ConfigPath()}));
    ChildResult r = m_service.Finish(5000);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ConfigPath() + ": ok: 2 lines, 2 meters, metrics on 127.0.0.1:0\n");

    std::ofstream(ConfigPath()) << "[[line]]\nport = \"COM3\"\n[[line.meter]]\nname = \"a b\"\n";
    CChildProcess bad;
    ASSERT_TRUE(bad.Start(QUORVAN_METERD_PATH, {"--config", ConfigPath()}));
    r = bad.Finish(5000);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "quorvan-meterd: " + ConfigPath() + ":3: this [[line.meter]] has no address\n");
}

// The real thing: Debian's prometheus scrapes the service every second
// (the service polls at its default 1 s, publishing to a broker) and gives
// the meters' values back through its query API; it loads the packaged
// alerting rules, and every query of the packaged Grafana dashboard, its
// variables with the first job and all meters, returns data.
TEST_F(MeterdEndToEnd, PrometheusScrapesTheMetersAndRunsTheDashboardsQueries)
{
    MqttBroker broker;
    ASSERT_TRUE(broker.Start());
    StartService("1s",
                 "[mqtt]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker.Port()) + "\n");
    StartPrometheus("  - job_name: quorvan\n    static_configs:\n      - targets: ['127.0.0.1:" +
                    std::to_string(m_port) + "']\n");
    std::string answer;
    const bool scraped = WaitFor(
        [&] {
            answer = Query("quorvan_meter_voltage_volts");
            return Contains(answer, "\"meter\":\"battery\"") &&
                   Contains(answer, "\"meter\":\"solar\"");
        },
        30000ms);
    EXPECT_TRUE(scraped) << answer << m_prometheus.Err();
    // Only the meter label beside Prometheus's own job and instance.
    EXPECT_TRUE(std::regex_search(
        answer,
        std::regex("\\{\"__name__\":\"quorvan_meter_voltage_volts\",\"instance\":"
                   "\"127\\.0\\.0\\.1:[0-9]+\",\"job\":\"quorvan\",\"meter\":\"battery\"\\},"
                   "\"value\":\\[[0-9.]+,\"51\\.23\"\\]")))
        << answer;
    EXPECT_TRUE(
        Contains(Query("quorvan_meter_energy_joules_total{meter=\"solar\"}"), "\"356400\""));
    EXPECT_TRUE(Contains(Query("up{job=\"quorvan\"}"), "\"1\"]"));
    // The broker connection may come up after the first scrape.
    EXPECT_TRUE(WaitFor([&] { return Contains(Query("quorvan_meterd_mqtt_connected"), "\"1\"]"); },
                        10000ms));

    // Enough scrapes for a rate over the dashboard's interval.
    ASSERT_TRUE(WaitFor(
        [&] {
            return Contains(Query("count_over_time(up{job=\"quorvan\"}[1m]) >= 4"),
                            "\"result\":[{");
        },
        30000ms));

    // The dashboard's variables, as Grafana asks for them.
    const std::string dashboard = ReadText(kDashboard);
    ASSERT_FALSE(dashboard.empty()) << kDashboard;
    EXPECT_TRUE(Contains(Get(m_promPort, "/api/v1/label/job/values?match[]=" +
                                             UrlEncoded("quorvan_meterd_build_info")),
                         "\"quorvan\""));
    EXPECT_TRUE(Contains(Get(m_promPort, "/api/v1/label/meter/values?match[]=" +
                                             UrlEncoded("quorvan_meter_info{job=~\"quorvan\"}")),
                         "\"battery\",\"solar\""));
    const std::regex expr("\"expr\": \"((?:[^\"\\\\]|\\\\.)*)\"");
    int queries = 0;
    for (auto it = std::sregex_iterator(dashboard.begin(), dashboard.end(), expr);
         it != std::sregex_iterator(); ++it) {
        std::string promql = JsonUnescaped((*it)[1]);
        for (const auto& [var, value] :
             {std::pair<std::string, std::string>{"$__rate_interval", "1m"},
              {"$job", "quorvan"},
              {"$meter", ".+"}}) {
            for (size_t at = promql.find(var); at != std::string::npos; at = promql.find(var))
                promql.replace(at, var.size(), value);
        }
        ASSERT_EQ(promql.find('$'), std::string::npos)
            << "a variable the test does not know: " << promql;
        const std::string result = Query(promql);
        EXPECT_TRUE(Contains(result, "\"status\":\"success\"") && Contains(result, "\"result\":[{"))
            << promql << "\n-> " << result;
        ++queries;
    }
    EXPECT_GE(queries, 15);

    // The rules loaded and evaluate without error.
    std::string rules;
    EXPECT_TRUE(WaitFor([&] {
        rules = Get(m_promPort, "/api/v1/rules");
        return CountOf(rules, "\"health\":\"ok\"") == 8;
    })) << rules;
    EXPECT_FALSE(Contains(rules, "\"lastError\":\"")) << rules;
    StopPrometheus();
}

// HTTPS with basic authentication: Prometheus with the CA and the user's
// password scrapes; a job without them gets nothing. Chromium shows the
// page over TLS too.
TEST_F(MeterdEndToEnd, PrometheusScrapesOverHttpsWithBasicAuth)
{
    TestCerts certs;
    ASSERT_TRUE(MakeTestCerts(m_config.Dir(), &certs));
    std::string error;
    const std::string hash = BcryptHash("prom pw", &error);
    ASSERT_FALSE(hash.empty()) << error;
    StartService("1s", "[http]\nlisten = \"127.0.0.1:0\"\n[http.tls]\ncert_file = \"" +
                           certs.serverCert + "\"\nkey_file = \"" + certs.serverKey +
                           "\"\n[http.basic_auth_users]\nprometheus = \"" + hash + "\"\n");
    EXPECT_TRUE(Contains(m_service.Err(), "serving metrics on https://127.0.0.1:" +
                                              std::to_string(m_port) + "/metrics for 1 user"))
        << m_service.Err();
    std::ofstream(m_config.Dir() + "/prom-password") << "prom pw";
    const std::string target =
        "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(m_port) + "']\n";
    const std::string tls = "    scheme: https\n    tls_config:\n      ca_file: " + certs.ca + "\n";
    StartPrometheus(
        "  - job_name: secure\n" + tls +
        "    basic_auth:\n      username: prometheus\n      password_file: " + m_config.Dir() +
        "/prom-password\n" + target + "  - job_name: stranger\n" + tls + target +
        "  - job_name: wrong\n" + tls +
        "    basic_auth:\n      username: prometheus\n      password: 'prom pW'\n" + target);
    std::string answer;
    EXPECT_TRUE(WaitFor(
        [&] {
            answer = Query("quorvan_meter_voltage_volts{job=\"secure\",meter=\"battery\"}");
            return Contains(answer, "\"51.23\"]");
        },
        30000ms))
        << answer << m_prometheus.Err();
    for (const char* job : {"stranger", "wrong"}) {
        std::string targets;
        EXPECT_TRUE(WaitFor(
            [&] {
                targets = Get(m_promPort, "/api/v1/targets");
                return std::regex_search(
                    targets, std::regex(std::string("\"job\":\"") + job +
                                        "\"[^}]*\\}[^}]*\"lastError\":\"server returned HTTP "
                                        "status 401 Unauthorized\"[^}]*\"health\":\"down\""));
            },
            30000ms))
            << job << ": " << targets;
        EXPECT_FALSE(
            Contains(Query(std::string("quorvan_meter_up{job=\"") + job + "\"}"), "\"result\":[{"))
            << job;
    }
    StopPrometheus();

    // A reload whose key others may read keeps the running server, and says so.
    chmod(certs.serverKey.c_str(), 0644);
    m_service.Signal(SIGHUP);
    EXPECT_TRUE(
        Contains(m_service.WaitForErrorLine("stays as it was", 5000),
                 "configuration: TLS key file " + certs.serverKey + " is open to group or others"))
        << m_service.Err();
    chmod(certs.serverKey.c_str(), 0600);
    httplib::SSLClient client("127.0.0.1", m_port);
    client.set_ca_cert_path(certs.ca.c_str());
    client.enable_server_certificate_verification(true);
    client.set_basic_auth("prometheus", "prom pw");
    auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics) << httplib::to_string(metrics.error()) << m_service.Err();
    EXPECT_TRUE(Contains(metrics->body, "quorvan_meterd_config_last_reload_successful 0\n"));

    // The page in a browser, over TLS, with the user in the address.
    const ChildResult page =
        RunChromium(m_config.Dir(), {"--ignore-certificate-errors", "--dump-dom"},
                    "https://prometheus:prom%20pw@127.0.0.1:" + std::to_string(m_port) + "/");
    EXPECT_TRUE(Contains(page.out, "<td>battery</td>")) << page.out << page.err;
    EXPECT_TRUE(Contains(page.out, "51.23 V")) << page.out;
}

// The status page as a person sees it: headless chromium renders it (no
// script, nothing from elsewhere) with each line and each meter: a line
// whose adapter is missing, a meter that does not answer beside one that
// does. QUORVAN_STATUS_SCREENSHOT=FILE takes a screenshot there (docs/).
TEST_F(MeterdEndToEnd, StatusPageRendersInChromium)
{
    SimFaults silent;
    silent.silent = true;
    m_solar.SetFaults(silent);
    StartService("1s",
                 "[[line]]\nport = \"/dev/serial/by-id/usb-quorvan-test-missing-if00\"\n"
                 "  [[line.meter]]\n  name = \"rack-b\"\n  address = 3\n");
    ASSERT_TRUE(WaitForMetrics({"quorvan_meter_up" + kBattery + " 1\n",
                                "quorvan_meter_poll_failures_total" + kSolar + " 1\n",
                                "quorvan_meterd_line_open{line=\"/dev/serial/by-id/"
                                "usb-quorvan-test-missing-if00\"} 0\n"}));
    const std::string url = "http://127.0.0.1:" + std::to_string(m_port) + "/";
    const ChildResult dom = RunChromium(m_config.Dir(), {"--dump-dom"}, url);
    ASSERT_EQ(dom.status, 0) << dom.err;
    const std::string& html = dom.out;
    EXPECT_TRUE(Contains(html, "<title>quorvan-meterd</title>")) << html;
    EXPECT_TRUE(Contains(html, "<b>1 of 3</b> meters up")) << html;
    EXPECT_TRUE(std::regex_search(
        html,
        std::regex(
            "<td>battery</td><td class=\"port\">COM3</td><td class=\"n\">1</td><td "
            "class=\"ok\">up</td>"
            "<td class=\"n\">51.23 V</td><td class=\"n\">4.50 A</td><td class=\"n\">230.5 W</td>"
            "<td class=\"n\">12345 Wh</td><td>no</td><td class=\"n\">[0-9.]+ s ago</td>")))
        << html;
    EXPECT_TRUE(Contains(html,
                         "<td>solar</td><td class=\"port\">COM4</td><td class=\"n\">7</td><td "
                         "class=\"bad\">down<span class=\"why\">no answer</span></td>"))
        << html;
    EXPECT_TRUE(Contains(
        html,
        "/dev/serial/by-id/usb-quorvan-test-missing-if00</td><td class=\"bad\">not open</td>"))
        << html;
    EXPECT_TRUE(Contains(html, "No such file or directory")) << html;
    EXPECT_TRUE(Contains(html, "<a href=\"metrics\">/metrics</a>")) << html;

    // The picture for docs/, on request (it costs another browser start).
    const char* shot = std::getenv("QUORVAN_STATUS_SCREENSHOT");
    if (shot == nullptr || *shot == '\0')
        return;
    const ChildResult grab = RunChromium(
        m_config.Dir(),
        {"--window-size=1280,760", "--hide-scrollbars", std::string("--screenshot=") + shot}, url);
    EXPECT_EQ(grab.status, 0) << grab.err;
    std::ifstream png(shot, std::ios::binary);
    char magic[8] = {};
    png.read(magic, sizeof magic);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG") << shot;
}

}  // namespace

// The same two lines published to a real mosquitto: every meter's state and
// its discovery, "online" while running and "offline" after SIGTERM.
TEST_F(MeterdEndToEnd, BrokerGetsStatesDiscoveryAndStatus)
{
    MqttBroker broker;
    ASSERT_TRUE(broker.Start());
    WriteConfig("200ms");
    std::ofstream(ConfigPath(), std::ios::app)
        << "[mqtt]\nhost = \"127.0.0.1\"\nport = " << broker.Port() << "\n";
    MqttProbe probe(broker.Port(), {"quorvan/#", "homeassistant/#"});
    ASSERT_TRUE(WaitFor([&] { return probe.Ready(); }));
    ASSERT_TRUE(m_service.Start(QUORVAN_METERD_PATH, {"--config", ConfigPath()}));

    // Predicates see what arrived so far (the probe's lock is held meanwhile).
    const auto has = [](const std::vector<MqttReceived>& all, const std::string& topic,
                        const std::string& part) {
        for (const MqttReceived& m : all)
            if (m.topic == topic && Contains(m.payload, part))
                return true;
        return false;
    };
    // A retained sensor config under homeassistant/sensor/<node>/<meter>_<quantity>/config.
    const auto discovered = [](const std::vector<MqttReceived>& all, const std::string& object,
                               const std::string& part) {
        for (const MqttReceived& m : all)
            if (Contains(m.topic, "homeassistant/sensor/") &&
                Contains(m.topic, "/" + object + "/config") && Contains(m.payload, part))
                return true;
        return false;
    };
    EXPECT_TRUE(probe.WaitFor([&](const std::vector<MqttReceived>& all) {
        return has(all, "quorvan/battery/state", "\"voltage_v\": 51.23, \"current_a\": 4.50") &&
               has(all, "quorvan/solar/state", "\"voltage_v\": 48.00") &&
               has(all, "quorvan/status", "online") &&
               has(all, "quorvan/solar/availability", "online") &&
               discovered(all, "battery_energy", "\"state_class\":\"total_increasing\"") &&
               discovered(all, "solar_voltage", "\"state_class\":\"measurement\"");
    })) << m_service.Err();

    m_service.Signal(SIGTERM);
    EXPECT_EQ(m_service.Finish(5000).status, 0);
    EXPECT_TRUE(probe.WaitFor([&](const std::vector<MqttReceived>& all) {
        return has(all, "quorvan/status", "offline") &&
               has(all, "quorvan/battery/availability", "offline");
    }));
}

// A meter renamed by SIGHUP leaves Home Assistant's view: its retained
// discovery and availability are cleared at once, and nothing of it comes
// back when the broker restarts and the service connects again.
TEST_F(MeterdEndToEnd, ARenamedMeterLeavesHomeAssistantForGood)
{
    MqttBroker broker;
    ASSERT_TRUE(broker.Start());
    const std::string mqtt =
        "[mqtt]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker.Port()) + "\n";
    MqttProbe live(broker.Port(), {"#"});
    ASSERT_TRUE(WaitFor([&] { return live.Ready(); }));
    StartService("200ms", mqtt);
    const std::string solarConfig = "homeassistant/sensor/quorvan-meterd/solar_voltage/config";
    ASSERT_TRUE(live.WaitFor([&](const std::vector<MqttReceived>& all) {
        bool config = false, online = false;
        for (const MqttReceived& m : all) {
            config = config || (m.topic == solarConfig && !m.payload.empty());
            online = online || (m.topic == "quorvan/solar/availability" && m.payload == "online");
        }
        return config && online;
    })) << m_service.Err();

    WriteConfig("200ms", "solar2");
    std::ofstream(ConfigPath(), std::ios::app) << mqtt;
    m_service.Signal(SIGHUP);
    ASSERT_FALSE(m_service.WaitForErrorLine("configuration reloaded", 5000).empty());
    EXPECT_TRUE(live.WaitFor([&](const std::vector<MqttReceived>& all) {
        bool cleared = false, gone = false;
        for (const MqttReceived& m : all) {
            cleared = cleared || (m.topic == solarConfig && m.payload.empty());
            gone = gone || (m.topic == "quorvan/solar/availability" && m.payload.empty());
        }
        return cleared && gone;
    })) << m_service.Err();
    // The new name is announced, and its availability decided, before a late look.
    ASSERT_TRUE(live.WaitFor([](const std::vector<MqttReceived>& all) {
        for (const MqttReceived& m : all)
            if (m.topic == "quorvan/solar2/availability" && m.payload == "online")
                return true;
        return false;
    }));
    {
        MqttProbe late(broker.Port(), {"#"});
        ASSERT_TRUE(late.WaitFor([](const std::vector<MqttReceived>& all) {
            for (const MqttReceived& m : all)
                if (m.retained && m.topic == "quorvan/solar2/availability")
                    return true;
            return false;
        }));
        std::this_thread::sleep_for(300ms);  // the rest of what is retained
        for (const MqttReceived& m : late.On("quorvan/solar/availability"))
            ADD_FAILURE() << "still retained: " << m.topic << " " << m.payload;
        EXPECT_TRUE(late.On(solarConfig).empty());
    }

    broker.Kill();
    ASSERT_TRUE(broker.Restart());
    MqttProbe after(broker.Port(), {"#"});
    ASSERT_TRUE(WaitFor([&] { return after.Ready(); }));
    // Each meter's state once after the reconnect (the values hold still,
    // so no more follow), then a few rounds more for anything else to come.
    ASSERT_TRUE(after.WaitFor(
        [](const std::vector<MqttReceived>& all) {
            bool solar2 = false, battery = false;
            for (const MqttReceived& m : all) {
                solar2 = solar2 || m.topic == "quorvan/solar2/state";
                battery = battery || m.topic == "quorvan/battery/state";
            }
            return solar2 && battery;
        },
        20000))
        << m_service.Err();
    std::this_thread::sleep_for(1000ms);
    for (const std::string& topic : {std::string("quorvan/solar/state"),
                                     std::string("quorvan/solar/availability"), solarConfig})
        EXPECT_TRUE(after.On(topic).empty()) << topic << " came back";
    const std::string log = m_service.Err();
    EXPECT_TRUE(
        Contains(log, "MQTT connection to 127.0.0.1:" + std::to_string(broker.Port()) + " lost: "))
        << log;
    EXPECT_TRUE(
        std::regex_search(log, std::regex("MQTT connected to 127\\.0\\.0\\.1:[0-9]+ again")))
        << log;
}
