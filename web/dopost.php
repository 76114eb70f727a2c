<?php
// Stand-in for the web interface's HTTP forwarder, for local runs: records
// the call as one JSON line in outbox.jsonl (working directory) instead of
// posting the SMS.  php dopost.php URL LINE_NAME SENDER TEXT
$entry = [
  'script' => 'dopost.php',
  'args' => ['url' => $argv[1] ?? null, 'name' => $argv[2] ?? null,
             'srcnum' => $argv[3] ?? null, 'text' => $argv[4] ?? null],
  'time' => date('c'),
];
file_put_contents('outbox.jsonl',
  json_encode($entry, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE) . "\n",
  FILE_APPEND | LOCK_EX);
echo "dopost.php: post to {$entry['args']['url']} kept in outbox.jsonl\n";
