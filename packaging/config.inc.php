<?php
// zovezeri's settings, one $key='value' per line, no blanks around '='.
// The web interface's own settings file has the same form: the unit can read
// that one instead (see /usr/share/doc/zovezeri/README.Debian).
$dbhost='localhost';
$dbuser='zovezeri';
$dbpw='change-me';
$dbname='mivo';
$mivocronport='44444';
$charset='utf8';
// Addresses besides loopback whose web commands are served, comma-separated:
// $webhosts='192.0.2.10';
// Prometheus metrics on 127.0.0.1:
// $metricsport='9464';
// The HTTP API (zovezeri-api) on this TCP port; empty: no API. It listens on
// $apibind (loopback unless set; TLS comes from a reverse proxy).
$apiport='';
// $apibind='127.0.0.1';
// zovezeri-api's SMPP server on this TCP port (beside $apiport); empty: no
// SMPP. It listens on $smppbind (loopback unless set). Accounts:
// zovezeri_ctl key add NAME --scope smpp,mo (see smpp.md).
$smppport='';
// $smppbind='127.0.0.1';
// $smppmaxbinds='10';
// $smpprate='0';
?>
