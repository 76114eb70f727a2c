<?php
// Stand-in for the web interface's JSON web-hook notifier, for local runs:
// records the call as one JSON line in outbox.jsonl (working directory)
// instead of posting the notice.  php send_json.php recv|send ROW_ID
$entry = [
  'script' => 'send_json.php',
  'args' => ['kind' => $argv[1] ?? null, 'id' => $argv[2] ?? null],
  'time' => date('c'),
];
file_put_contents('outbox.jsonl',
  json_encode($entry, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE) . "\n",
  FILE_APPEND | LOCK_EX);
echo "send_json.php: {$entry['args']['kind']} {$entry['args']['id']} kept in outbox.jsonl\n";
