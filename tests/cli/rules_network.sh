# The rules of command and control, collection, credential access, exfiltration, lateral
# movement and impact against the fixtures written for them: pe64_network.exe (one function
# per behaviour, tests/data/viv_rules/pe64_network.c), pe64_network_near.exe (the code that
# comes close to them), and the sandbox processes of tests/data/cape/rule_fixtures_network.py
# in their CAPE, DRAKVUF and VMRay forms. The static lists hold exactly the matches of these
# namespaces; rules of other namespaces that the fixtures happen to show are not checked here.
source "$(dirname "$0")/common.bash"

DATA="$SOURCE_ROOT/tests/data/viv_rules"
NAMESPACES="communication collection credential-access exfiltration impact lateral-movement"

# matched_here FIXTURE: like `matched`, keeping the rules of the namespaces above.
matched_here() {
  matched "$@"
  MATCHED=$(python3 -c '
import json, sys
tops = set(sys.argv[1].split())
for name, rule in sorted(json.load(sys.stdin)["rules"].items()):
    if (rule["meta"].get("namespace") or "").split("/")[0] in tops:
        print(name)' "$NAMESPACES" <<<"$OUT" | sort)
}

matched_here pe64_network.exe
expect_exactly pe64_network.exe <<'RULES'
act as TCP client
add HTTP request headers
archive collected data via utility
beacon to C2 server with sleep
capture keystrokes via raw input
capture screenshot
capture webcam image via Video for Windows
capture window image via PrintWindow
change desktop wallpaper
compress data before sending it
connect socket
connect to FTP server via WinINet
connect to named pipe on remote host
connect to remote admin share
connect to remote desktop
contain browser User-Agent string
copy file to remote admin share
create bind shell
create pipe
create process on remote host via WMIC
create ransom note file
create raw socket
create reverse shell
create scheduled task on remote host
create service on remote host
create TCP socket
create UDP socket
decrypt browser credentials via DPAPI
delete backup catalog via wbadmin
delete system restore points
delete volume shadow copies
disable recovery via boot configuration
disable Windows recovery environment
discover proxy settings
download and run file
download file via BITS
download file via certutil
download URL to file
dump LSASS memory via comsvcs
dump LSASS memory via MiniDumpWriteDump
empty recycle bin
enable remote desktop via registry
enable WDigest credential caching
enumerate Windows vault items
execute command on remote host via WinRM
exfiltrate file via email
exfiltrate file via HTTP POST
export Wi-Fi passwords via netsh
import DNS query functions
import socket functions
import WinHTTP functions
import WinINet functions
initialize Winsock library
log keystrokes via keyboard hook
log keystrokes via polling
log on with new network credentials
monitor clipboard for changes
open service control manager on remote host
open URL via WinINet
parse IPv4 address
prompt user for credentials
query DNS TXT record
read clipboard data
read credentials from Credential Manager
read data from Internet via WinINet
read LSASS memory
receive HTTP response via WinHTTP
record audio via MCI
record audio via waveIn
reference browser credential stores
reference cloud storage upload URL
reference cryptocurrency wallet files
reference Discord webhook URL
reference DNS over HTTPS resolver URL
reference email client data files
reference HTTP URL with IP address
reference local Tor SOCKS proxy
reference LSASS process name
reference paste site upload URL
reference ransom note phrases
reference ransom payment instructions
reference raw physical disk device
reference shadow copy deletion command
reference shadow password file
reference SMTP commands
reference SSH private key paths
reference Telegram bot API URL
reference Tor onion address
reference Windows credential file paths
register password filter DLL
replace clipboard contents
resolve DNS name
save downloaded data to file
save SAM or SECURITY registry hive
save SAM registry hive via reg
search files for passwords
search for document files
send data on socket
send email via SMTP
send HTTP POST request
send HTTP request via libcurl
send HTTP request via WinHTTP
send HTTP request via WinINet
send HTTPS request via WinHTTP
send HTTPS request via WinINet
send ICMP echo request
set desktop wallpaper via registry
shrink shadow copy storage via vssadmin
shut down system via command line
start named pipe server
start TCP server
stop service via command line
upgrade HTTP connection to WebSocket via WinHTTP
upload file via command-line tool
upload file via FTP
write to raw physical disk
RULES

matched_here pe64_network_near.exe
expect_exactly pe64_network_near.exe <<'RULES'
create TCP socket
create bind shell
import DNS query functions
import WinINet functions
import socket functions
resolve DNS name
send HTTP request via WinINet
send data on socket
start TCP server
RULES
while IFS='|' read -r rule why; do
  expect_not pe64_network_near.exe "$rule" "$why"
done <<'NEAR'
create reverse shell|the command interpreter's handles are an accepted socket, not a connected one
open service control manager on remote host|the service control manager is the local one
create service on remote host|the service is created on this machine
connect to remote admin share|\\fileserver\projects is an ordinary share
copy file to remote admin share|the copy goes to an ordinary share
connect to named pipe on remote host|\\.\pipe\ is a pipe of this machine
query DNS TXT record|the query asks for an A record
send HTTP POST request|the request is a GET
send HTTPS request via WinINet|the request is not flagged secure
connect to FTP server via WinINet|the connection is of the HTTP service
beacon to C2 server with sleep|the loop sends without pausing
dump LSASS memory via MiniDumpWriteDump|the dumped process is not LSASS
save SAM or SECURITY registry hive|the saved key is a software key
decrypt browser credentials via DPAPI|the protected data is the program's own
search for document files|the pattern matches every file
change desktop wallpaper|SPI_GETDESKWALLPAPER reads the wallpaper
create ransom note file|report.txt is an ordinary file name
create scheduled task on remote host|the task is created on this machine
save SAM registry hive via reg|the saved hive is SOFTWARE
shrink shadow copy storage via vssadmin|vssadmin only lists the shadow copies
disable recovery via boot configuration|bcdedit only lists the boot entries
connect to remote desktop|mstsc starts without a host
upload file via command-line tool|curl downloads a page
stop service via command line|net starts a service
shut down system via command line|shutdown /a aborts a shutdown
log on with new network credentials|the logon is interactive
NEAR

expect_dynamic_rules rules_network <<'EXPECTED'
# one call and its arguments
6010 connect to FTP server via WinINet
6011 upload file via FTP
6020 open service control manager on remote host
6021 connect to remote admin share
6022 copy file to remote admin share
6023 connect to named pipe on remote host
6024 enable remote desktop via registry
6030 read credentials from Credential Manager
6031 enumerate Windows vault items
6032 prompt user for credentials
6033 register password filter DLL
6034 enable WDigest credential caching
6040 capture window image via PrintWindow
6041 record audio via MCI
6042 capture webcam image via Video for Windows
6043 monitor clipboard for changes
6050 send HTTPS request via WinINet
6051 send HTTPS request via WinHTTP
6052 add HTTP request headers
6053 discover proxy settings
6054 upgrade HTTP connection to WebSocket via WinHTTP
6055 query DNS TXT record
6055 resolve DNS name
6056 send ICMP echo request
6057 resolve DNS name
6058 create UDP socket
6059 create raw socket
6060 delete system restore points
6061 change desktop wallpaper
6062 create ransom note file
6064 initialize Winsock library
6065 parse IPv4 address
6066 set socket to non-blocking mode
6067 set socket timeout
6068 receive data on socket
6069 log keystrokes via keyboard hook
6070 download URL to file
6071 set desktop wallpaper via registry
6072 empty recycle bin
6073 log on with new network credentials
# command lines
6100 archive collected data via utility
6101 upload file via command-line tool
6102 create scheduled task on remote host
6103 create process on remote host via WMIC
6104 connect to remote desktop
6105 execute command on remote host via WinRM
6106 dump LSASS memory via comsvcs
6107 save SAM registry hive via reg
6108 search files for passwords
6109 download file via certutil
6110 download file via BITS
6111 disable recovery via boot configuration
6112 delete backup catalog via wbadmin
6113 shrink shadow copy storage via vssadmin
6118 stop service via command line
6119 shut down system via command line
6120 disable Windows recovery environment
6121 export Wi-Fi passwords via netsh
# several calls of one thread
6200 exfiltrate file via HTTP POST
6200 send HTTP POST request
6200 send HTTP request via WinINet
6200 send HTTPS request via WinINet
6210 act as TCP client
6210 connect socket
6210 create TCP socket
6210 exfiltrate file via email
6210 send data on socket
6210 send email via SMTP
6220 exfiltrate data via DNS queries
6220 resolve DNS name
6220 resolve DNS name with encoded subdomain
6221 resolve DNS name
6221 resolve DNS name with encoded subdomain
6230 act as TCP client
6230 compress data before sending it
6230 connect socket
6230 create TCP socket
6230 send data on socket
6240 copy and start service binary on remote host
6240 copy file to remote admin share
6240 create service on remote host
6240 open service control manager on remote host
6250 dump LSASS memory via MiniDumpWriteDump
6250 read LSASS memory
6260 save SAM or SECURITY registry hive
6270 decrypt browser credentials via DPAPI
6280 capture keystrokes via raw input
6290 record audio via waveIn
6300 replace clipboard contents
6301 read clipboard data
6310 search for document files
# the pieces in threads of one process (and, for 6331 to 6410, of one thread)
6320 act as TCP client
6320 capture screenshot
6320 connect socket
6320 create TCP socket
6320 send data on socket
6320 send screenshot over network
6330 act as TCP client
6330 connect socket
6330 create TCP socket
6330 log keystrokes via keyboard hook
6330 send data on socket
6330 send keystrokes over network
6331 log keystrokes via polling
6340 beacon to C2 server with sleep
6340 receive HTTP response via WinHTTP
6340 send HTTP request via WinHTTP
6340 send HTTPS request via WinHTTP
6341 receive HTTP response via WinHTTP
6341 send HTTP request via WinHTTP
6341 send HTTPS request via WinHTTP
6350 create pipe
6350 start named pipe server
6360 create TCP socket
6360 create bind shell
6360 start TCP server
6370 connect socket
6370 create TCP socket
6370 create reverse shell
6371 connect socket
6371 create TCP socket
6380 download and run file
6380 open URL via WinINet
6380 read data from Internet via WinINet
6380 save HTTP response to file
6380 send HTTP request via WinINet
6390 download URL to file
6390 download and run file
6410 write to raw physical disk
6420 act as TCP client
6420 connect socket
6420 create TCP socket
6420 send HTTP request over raw socket
6420 send data on socket
# near misses: the rule must not take these for its behaviour
6022 !copy and start service binary on remote host
6025 !open service control manager on remote host
6026 !connect to remote admin share
6027 !connect to named pipe on remote host
6057 !query DNS TXT record
6059 !create TCP socket
6063 !create ransom note file
6114 !create scheduled task on remote host
6115 !shrink shadow copy storage via vssadmin
6116 !save SAM registry hive via reg
6117 !upload file via command-line tool
6122 !stop service via command line
6123 !shut down system via command line
6074 !log on with new network credentials
6201 !send HTTP POST request
6221 !exfiltrate data via DNS queries
6251 !dump LSASS memory via MiniDumpWriteDump
6251 !read LSASS memory
6271 !decrypt browser credentials via DPAPI
6311 !search for document files
6341 !beacon to C2 server with sleep
6360 !create reverse shell
6371 !create reverse shell
EXPECTED

finish
