"""End to end: scripts named on tolvane's command line run in the daemon, reach the host functions and end with
the stop of all scripts or the shut-down."""
import os
import signal
import unittest

from tolvane_harness import Tolvane, free_port

INI = "[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=0\n" \
      "local.autostart.pop3=0\nlocal.autostart.smtp=0\n"


def setup(scripts):
    def write(main_dir):
        with open(os.path.join(main_dir, "Groups.hst"), "w", newline="") as f:
            f.write("local.one\r\nlocal.two\r\n")
        for name, text in scripts.items():
            with open(os.path.join(main_dir, name), "w", newline="") as f:
                f.write(text.replace("\n", "\r\n"))
    return write


class DaemonScriptTest(unittest.TestCase):
    def test_command_line_script_uses_the_host_functions(self):
        job = ("#!ts2\n"
               "var($i)\n"
               "print(\"params \", paramcount(), \" \", paramstr(1), \" \", paramstr(2))\n"
               "print(\"wait \", tolwaitidle(20000), \" idle \", tolisidle())\n"
               "print(\"index \", tolgroupindex(\"LOCAL.TWO\") >= 0, \" outbox \", tolgetstatus(3, 5))\n"
               "print(\"purge \", tolpurge(), \" \", tolwaitidle(20000), \" ras \", tolrashangup())\n"
               "print(\"fetch \", tolfetchmail(\"\"), tolfetchmail(\"127.0.0.1\", \"1\"), \" \", tolwaitidle(20000))\n"
               "print(\"news \", tolnewspull(), tolnewspost(), tolnewsjobspulldef(), \" mail \", tolmailexchange())\n"
               "$i = tolgroupopen(\"local.one\")\n"
               "print(\"open \", $i >= 0, \" count \", tolartcount($i))\n")
        with Tolvane(INI % (free_port(), free_port(), free_port()), setup=setup({"job.tsc": job})) as t:
            t.start("job.tsc", "a", "b c")
            self.assertTrue(t.wait_log("{script job.tsc} End"), t.log())
            log = t.log()
            self.assertIn("Starting script: job.tsc, Wait=0", log)
            self.assertIn("{script job.tsc} > params 2 a b c", log)
            self.assertIn("{script job.tsc} > wait 0 idle 1", log)  # after the start-up tasks
            self.assertIn("{script job.tsc} > index 1 outbox 0", log)
            self.assertIn("{script job.tsc} > purge 0 0 ras -1", log)  # no dial-up provider: "RAS not installed"
            self.assertIn("{purge all groups} Start", log)
            self.assertIn("{script job.tsc} > news 000 mail -1", log)  # no servers configured
            self.assertIn("{script job.tsc} > fetch -10 0", log)  # a fetch thread started (and failed to connect)
            self.assertIn("{script job.tsc} > open 1 count 0", log)
            # The group left open is closed when the script ends.
            self.assertIn("{job.tsc} 1 newsgroup(s) were opened in script, but not closed!", log)
            self.assertIn("{job.tsc} !> Group local.one was closed automaticly.", log)

    def test_a_script_that_never_ends_is_stopped(self):
        forever = "#!ts2\ndo\n  sleep(100)\nloop\n"
        with Tolvane(INI % (free_port(), free_port(), free_port()), setup=setup({"forever.tsc": forever})) as t:
            t.start("forever.tsc")
            self.assertTrue(t.wait_log("{script forever.tsc} Start"), t.log())
            self.assertEqual(t.message(8, 0), 0)  # stop all tasks (and scripts)
            self.assertTrue(t.wait_log("{script forever.tsc} End"), t.log())
            self.assertIn("{script forever.tsc} Error 1: Script stopped. [TTscEngine]", t.log())

    def test_shutdown_stops_a_running_script_first(self):
        forever = "#!ts2\ndo\n  sleep(100)\nloop\n"
        with Tolvane(INI % (free_port(), free_port(), free_port()), setup=setup({"forever.tsc": forever})) as t:
            t.start("forever.tsc")
            self.assertTrue(t.wait_log("{script forever.tsc} Start"), t.log())
            t.signal(signal.SIGTERM)
            self.assertEqual(t.wait_exit(), 0)
            log = t.log()
            self.assertLess(log.index("{script forever.tsc} End"), log.index("END"))


if __name__ == "__main__":
    unittest.main()
