# The embedded dynamic rules against the fixtures made for them, one per sandbox format:
# tests/data/cape/rules_dynamic.json (built by make_reports.py and rule_fixtures.py), and
# the same behaviours as DRAKVUF logs them (tests/data/drakvuf/rules_dynamic.log: native
# calls as system calls, Win32 calls in their ANSI spelling) and as VMRay's function log
# has them (tests/data/vmray/rules_dynamic.zip: native calls in their Zw spelling). One
# process per behaviour. Each line below names a process id and a rule that must match in
# that process, or, after "!", a rule that must not, because the process is the near miss
# the rule was written to tell apart. Every fixture must give the same matches.
source "$(dirname "$0")/common.bash"

EXPECTED_LINES=$(cat <<'EXPECTED'
# call scope: one call and its arguments
3010 create process with hidden window
3011 !create process with hidden window
3020 allocate RWX memory in another process
3021 !allocate RWX memory in another process
3030 open process with full access
3040 open raw physical disk
3050 query machine GUID
3060 load library from temporary directory
3070 create file in Startup folder
3071 copy file to Startup folder
3080 resolve public IP lookup service
3090 create auto-start service
3091 !create auto-start service
3091 !create kernel driver service
3092 create kernel driver service
3092 load kernel driver
3100 disable Windows Defender via registry
3110 clear Windows event logs
3120 create scheduled task via schtasks
3130 query BIOS version via registry
3140 execute reconnaissance command
3150 add user account
3160 hide window
3170 persist via Run registry key to user-writable path
3171 !persist via Run registry key to user-writable path
3180 write PE image into another process
3190 delete file via native disposition
3191 rename file via native API
3191 !delete file via native disposition
# thread scope: several calls of one thread
3200 encrypt files in place
3200 encrypt and rename files
3201 !encrypt files in place
3210 save HTTP response to file
3220 steal token of another process
3221 !steal token of another process
3230 create process with duplicated token
3240 create and start service
3250 write executable file to temporary directory
3260 modify hosts file
3261 !modify hosts file
3270 delete files found by enumeration
3280 write and run batch file
3290 capture output of child process
3300 exit when a debugger is found
3310 terminate processes found by enumeration
# process scope: the pieces in different threads of one process
3140 run several reconnaissance commands
3141 !run several reconnaissance commands
3250 drop and run executable from temporary directory
3400 behave as ransomware
3400 !encrypt and rename files
3410 inject code into suspended child process
3420 download file and persist via Run registry key
3430 steal token and start process across threads
EXPECTED
)

expect_dynamic_rules rules_dynamic <<<"$EXPECTED_LINES"

finish
