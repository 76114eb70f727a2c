<?php
// Stand-in for the web interface's mail sender, for local runs: records the
// call as one JSON line in outbox.jsonl (working directory) instead of
// sending a mail.  php send_mail.php RECIPIENT SUBJECT BODY
$entry = [
  'script' => 'send_mail.php',
  'args' => ['to' => $argv[1] ?? null, 'subject' => $argv[2] ?? null, 'body' => $argv[3] ?? null],
  'time' => date('c'),
];
file_put_contents('outbox.jsonl',
  json_encode($entry, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE) . "\n",
  FILE_APPEND | LOCK_EX);
echo "send_mail.php: mail to {$entry['args']['to']} kept in outbox.jsonl\n";
