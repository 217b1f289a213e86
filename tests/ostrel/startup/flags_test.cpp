#include "ostrel/startup/flags.h"

#include <gtest/gtest.h>

#include "ostrel/startup/remote_ostrel_command.h"

using ostrel::FlagSet;
using ostrel::Options;

namespace {

struct Parsed {
  Options o;
  FlagSet::ParseResult r;
};

Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet flags("ostrel");
  ostrel::DefineOptions(flags, p.o);
  p.r = flags.Parse(args);
  return p;
}

}  // namespace

TEST(Flags, SyntaxErrorsHaveTheirExactMessages) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"--threads"}, "flag needs an argument: --threads"},
      {{"--token", "abc"}, "flag needs an argument: --token"},
      {{"---token=x"}, "bad flag syntax: ---token=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-t"}, "flag needs an argument: 't' in -t"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -x"},
      {{"-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"--threads=ten"},
       "invalid argument \"ten\" for \"-w, --threads\" flag: strconv.ParseInt: parsing \"ten\": invalid syntax"},
      {{"--verbose=maybe"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
  };
  for (const auto& [args, want] : cases) {
    auto p = parse(args);
    EXPECT_EQ(p.r.outcome, FlagSet::Outcome::Error) << args[0];
    EXPECT_EQ(p.r.error, want);
  }
}

TEST(Flags, HelpRequests) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"-vh"}}) {
    EXPECT_EQ(parse(args).r.outcome, FlagSet::Outcome::Help) << args[0];
  }
}

TEST(Flags, LongShortCombinedAndIgnoredArguments) {
  auto p = parse({"stray", "-", "-vf", "agent.conf", "--threads=3", "-w7", "-tTOKEN", "--use-system-certs=false",
                  "--debug", "--name=two words", "--", "--bogus"});
  ASSERT_EQ(p.r.outcome, FlagSet::Outcome::Ok) << p.r.error;
  EXPECT_TRUE(p.o.verbose);
  EXPECT_EQ(p.o.configfile, "agent.conf");
  EXPECT_EQ(p.o.threads, 7);
  EXPECT_EQ(p.o.token, "TOKEN");
  EXPECT_FALSE(p.o.useSystemCerts);
  EXPECT_TRUE(p.o.debug);
  EXPECT_EQ(p.o.name, "two words");

  auto q = parse({"-w", "4", "-l=x.log", "--verify-ssl="});
  ASSERT_EQ(q.r.outcome, FlagSet::Outcome::Ok) << q.r.error;
  EXPECT_EQ(q.o.threads, 4);
  EXPECT_EQ(q.o.logfile, "x.log");
  EXPECT_EQ(q.o.verifySsl, "");
}

TEST(Flags, DefaultsAndUsageText) {
  Options o;
  FlagSet flags("ostrel");
  ostrel::DefineOptions(flags, o);
  EXPECT_EQ(o.threads, 10);
  EXPECT_EQ(o.verifySsl, "true");
  EXPECT_EQ(o.timeout, 20);
  EXPECT_EQ(o.disconnectTimeout, "5");
  EXPECT_TRUE(o.useSystemCerts);
  EXPECT_EQ(o.fileCacheSize, 1);

  std::string usage = flags.Usage();
  EXPECT_EQ(usage.rfind("Usage of ostrel:\n", 0), 0u);
  // Alphabetical, short forms, types, defaults that are not zero values.
  const char* expected[] = {
      "      --agent-id string            Agent uuid: how the service tells this agent apart (default: OSTREL_AGENT_ID, else a new random id)\n",
      "  -f, --configfile string          Config file: one option per line without the dashes; its values override the command line\n",
      "      --disconnect-timeout string  Disconnect timeout in seconds, handed to the service with each work fetch as given (default \"5\")\n",
      "  -w, --threads int                Number of worker threads: test steps run at the same time, 1 or more (default 10)\n",
      "      --use-system-certs           Use system/OS provided certificates for HTTPS authentication (default true)\n",
      "  -v, --verbose                    Log more information: DEBUG and INFO lines too (default: NOTICE and up)\n",
      "      --verify-ssl string          Verify SSL?  (true/false): only false stops checking the service's certificate (sign-in, work, results); test steps have their own setting (default \"true\")\n",
  };
  size_t last = 0;
  for (const char* line : expected) {
    size_t at = usage.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << usage;
    if (at != std::string::npos) {
      EXPECT_GT(at, last) << line;
      last = at;
    }
  }
}
