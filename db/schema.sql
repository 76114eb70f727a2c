-- zovezeri database: every table and column the server reads or writes.
-- The web interface shares these tables; the server keeps the live state of
-- the lines, the received traffic and the progress of every send.
-- Load into an empty database:  mariadb DBNAME < db/schema.sql

SET NAMES utf8mb4;

-- One row per gateway line (one SIM channel of a gateway).
CREATE TABLE IF NOT EXISTS mivo (
  id                  INT NOT NULL AUTO_INCREMENT,
  name                VARCHAR(64)  NOT NULL DEFAULT '',
  password            VARCHAR(64)  NOT NULL DEFAULT '',
  provider            INT NOT NULL DEFAULT 0,
  group_id            INT NOT NULL DEFAULT 0,
  host                VARCHAR(64)  NOT NULL DEFAULT '',
  port                INT NOT NULL DEFAULT 0,
  alive               INT NOT NULL DEFAULT 0,
  num                 VARCHAR(64)  NOT NULL DEFAULT '',
  `signal`            INT NOT NULL DEFAULT 0,
  gsm_status          VARCHAR(64)  NOT NULL DEFAULT '',
  voip_status         VARCHAR(64)  NOT NULL DEFAULT '',
  voip_state          VARCHAR(64)  NOT NULL DEFAULT '',
  keepalive_time      DATETIME NULL DEFAULT NULL,
  keepalive_time_t    INT NOT NULL DEFAULT 0,
  imei                VARCHAR(128) NOT NULL DEFAULT '',
  imsi                VARCHAR(128) NULL DEFAULT NULL,
  iccid               VARCHAR(128) NOT NULL DEFAULT '',
  carrier             VARCHAR(128) NOT NULL DEFAULT '',
  remain_time         INT NOT NULL DEFAULT -1,
  gsm_login_time      DATETIME NULL DEFAULT NULL,
  gsm_login_time_t    INT NOT NULL DEFAULT 0,
  auto_num_c          INT NOT NULL DEFAULT 0,
  bal                 DOUBLE NOT NULL DEFAULT 0,
  bal_time            DATETIME NULL DEFAULT NULL,
  remain_count        INT NOT NULL DEFAULT -1,
  remain_count_d      INT NOT NULL DEFAULT -1,
  count_limit_d       INT NOT NULL DEFAULT -1,
  last_call_record_id INT NOT NULL DEFAULT 0,
  CELLINFO            VARCHAR(128) NOT NULL DEFAULT '',
  CGATT               VARCHAR(128) NOT NULL DEFAULT '',
  BCCH                VARCHAR(128) NOT NULL DEFAULT '',
  report_mail         VARCHAR(255) NOT NULL DEFAULT '',
  fwd_mail_enable     INT NOT NULL DEFAULT 0,
  report_http         VARCHAR(1024) NOT NULL DEFAULT '',
  fwd_http_enable     INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY mivo_name (name),
  KEY mivo_keepalive (keepalive_time_t),
  KEY mivo_provider (provider, alive)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per operator; ids are expected to run 1, 2, 3 ... without gaps.
CREATE TABLE IF NOT EXISTS prov (
  id            INT NOT NULL AUTO_INCREMENT,
  prov          VARCHAR(64)  NOT NULL DEFAULT '',
  inter         VARCHAR(32)  NULL DEFAULT '',
  local         VARCHAR(32)  NOT NULL DEFAULT '',
  num_prefix    VARCHAR(255) NOT NULL DEFAULT '',
  num_postfix   VARCHAR(255) NOT NULL DEFAULT '',
  auto_num_ussd VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per outgoing job.
CREATE TABLE IF NOT EXISTS message (
  id          INT NOT NULL AUTO_INCREMENT,
  userid      INT NOT NULL DEFAULT 0,
  type        INT NOT NULL DEFAULT 0,
  msg         TEXT NOT NULL DEFAULT '',
  crontime    INT NOT NULL DEFAULT 0,
  stoptime    INT NOT NULL DEFAULT 0,
  `over`      INT NOT NULL DEFAULT 0,
  time        DATETIME NULL DEFAULT NULL,
  receiverid  TEXT NOT NULL DEFAULT '',
  receiverid1 TEXT NOT NULL DEFAULT '',
  receiverid2 TEXT NOT NULL DEFAULT '',
  groupid     TEXT NOT NULL DEFAULT '',
  groupid1    TEXT NOT NULL DEFAULT '',
  groupid2    TEXT NOT NULL DEFAULT '',
  recv        INT NOT NULL DEFAULT 0,
  recv1       INT NOT NULL DEFAULT 0,
  recv2       INT NOT NULL DEFAULT 0,
  tel         MEDIUMTEXT NOT NULL DEFAULT '',
  -- a provider name for type 3, a provider id for types 4 and 100 (0 = any)
  prov        VARCHAR(64) NOT NULL DEFAULT '0',
  mivoid      INT NOT NULL DEFAULT 0,
  total       INT NOT NULL DEFAULT 1,
  card_id     INT NOT NULL DEFAULT 0,
  card        VARCHAR(255) NOT NULL DEFAULT '',
  resend      INT NOT NULL DEFAULT 1,
  PRIMARY KEY (id),
  KEY message_due (`over`, crontime),
  KEY message_type (type, `over`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per destination of a job.
CREATE TABLE IF NOT EXISTS sends (
  id           INT NOT NULL AUTO_INCREMENT,
  messageid    INT NOT NULL DEFAULT 0,
  userid       INT NOT NULL DEFAULT 0,
  telnum       VARCHAR(64) NOT NULL DEFAULT '',
  recvid       INT NOT NULL DEFAULT 0,
  recvlev      INT NOT NULL DEFAULT 0,
  provider     INT NOT NULL DEFAULT 0,
  mivoid       INT NOT NULL DEFAULT 0,
  total        INT NOT NULL DEFAULT 1,
  `over`       INT NOT NULL DEFAULT 0,
  sms_no       INT NOT NULL DEFAULT 0,
  error_no     INT NULL DEFAULT NULL,
  received     INT NOT NULL DEFAULT 0,
  time         DATETIME NULL DEFAULT NULL,
  sending_line INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY sends_messageid (messageid, `over`),
  KEY sends_sms_no (mivoid, sms_no)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per received SMS.
CREATE TABLE IF NOT EXISTS receive (
  id       INT NOT NULL AUTO_INCREMENT,
  srcnum   VARCHAR(64)  NOT NULL DEFAULT '',
  provid   INT NOT NULL DEFAULT 0,
  msg      TEXT NOT NULL DEFAULT '',
  mivoid   INT NOT NULL DEFAULT 0,
  mivoname VARCHAR(64)  NOT NULL DEFAULT '',
  srcid    INT NOT NULL DEFAULT 0,
  srcname  VARCHAR(64)  NOT NULL DEFAULT '',
  srclevel INT NOT NULL DEFAULT 0,
  time     DATETIME NULL DEFAULT NULL,
  smscnum  VARCHAR(64)  NOT NULL DEFAULT '',
  senttime DATETIME NOT NULL DEFAULT '0000-00-00 00:00:00',
  PRIMARY KEY (id),
  KEY receive_mivoid (mivoid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The address book.
CREATE TABLE IF NOT EXISTS receiver (
  id        INT NOT NULL AUTO_INCREMENT,
  tel       VARCHAR(64) NOT NULL DEFAULT '',
  tel1      VARCHAR(64) NOT NULL DEFAULT '',
  tel2      VARCHAR(64) NOT NULL DEFAULT '',
  provider  INT NOT NULL DEFAULT 0,
  provider1 INT NOT NULL DEFAULT 0,
  provider2 INT NOT NULL DEFAULT 0,
  name      VARCHAR(64) NOT NULL DEFAULT '',
  name1     VARCHAR(64) NOT NULL DEFAULT '',
  name2     VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY receiver_tel (tel),
  KEY receiver_tel1 (tel1),
  KEY receiver_tel2 (tel2)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Group membership of address-book rows.
CREATE TABLE IF NOT EXISTS recvgroup (
  recvid  INT NOT NULL DEFAULT 0,
  groupsid INT NOT NULL DEFAULT 0,
  KEY recvgroup_group (groupsid, recvid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- USSD replies, notifications and failures.
CREATE TABLE IF NOT EXISTS USSD (
  id          INT NOT NULL AUTO_INCREMENT,
  TERMID      VARCHAR(64)  NOT NULL DEFAULT '',
  USSD_MSG    TEXT NOT NULL DEFAULT '',
  USSD_RETURN TEXT NOT NULL DEFAULT '',
  ERROR_MSG   TEXT NOT NULL DEFAULT '',
  type        INT NOT NULL DEFAULT 0,
  INSERTTIME  DATETIME NULL DEFAULT NULL,
  card        VARCHAR(255) NOT NULL DEFAULT '',
  recharge_ok INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY ussd_termid (TERMID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Call records.
CREATE TABLE IF NOT EXISTS record (
  id     INT NOT NULL AUTO_INCREMENT,
  mivoid INT NOT NULL DEFAULT 0,
  dir    INT NOT NULL DEFAULT 0,
  num    VARCHAR(128) NOT NULL DEFAULT '',
  time   DATETIME NULL DEFAULT NULL,
  expiry INT NOT NULL DEFAULT -1,
  PRIMARY KEY (id),
  KEY record_mivoid (mivoid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- USSD plans: balance queries, recharges and their schedule.
CREATE TABLE IF NOT EXISTS auto_ussd (
  id                        INT NOT NULL AUTO_INCREMENT,
  prov_id                   INT NOT NULL DEFAULT 0,
  group_id                  INT NOT NULL DEFAULT 0,
  type                      INT NOT NULL DEFAULT 0,
  crontime                  INT NOT NULL DEFAULT 0,
  next_time                 INT NOT NULL DEFAULT 0,
  last_time                 DATETIME NULL DEFAULT NULL,
  recharge_con_type         INT NOT NULL DEFAULT 0,
  fixed_time                VARCHAR(255) NOT NULL DEFAULT '',
  fixed_next_time           INT NOT NULL DEFAULT 0,
  remain_limit              INT NOT NULL DEFAULT 0,
  remain_set                INT NOT NULL DEFAULT 0,
  bal_delay                 INT NOT NULL DEFAULT 0,
  auto_ussd                 VARCHAR(255) NOT NULL DEFAULT '',
  auto_sms_num              VARCHAR(255) NOT NULL DEFAULT '',
  auto_sms_msg              TEXT NOT NULL DEFAULT '',
  auto_disconnect_after_bal INT NOT NULL DEFAULT 0,
  auto_ussd_step2_start_r   VARCHAR(255) NOT NULL DEFAULT '',
  auto_ussd_step2           VARCHAR(255) NOT NULL DEFAULT '',
  auto_ussd_step3_start_r   VARCHAR(255) NOT NULL DEFAULT '',
  auto_ussd_step3           VARCHAR(255) NOT NULL DEFAULT '',
  auto_ussd_step4_start_r   VARCHAR(255) NOT NULL DEFAULT '',
  auto_ussd_step4           VARCHAR(255) NOT NULL DEFAULT '',
  bal_sms_r                 VARCHAR(255) NOT NULL DEFAULT '',
  bal_ussd_r                VARCHAR(255) NOT NULL DEFAULT '',
  bal_limit                 VARCHAR(64) NOT NULL DEFAULT '',
  bal_ussd_zero_match_char  VARCHAR(255) NOT NULL DEFAULT '',
  bal_sms_zero_match_char   VARCHAR(255) NOT NULL DEFAULT '',
  recharge_ussd             VARCHAR(255) NOT NULL DEFAULT '',
  send_sms                  VARCHAR(255) NOT NULL DEFAULT '',
  recharge_type             INT NOT NULL DEFAULT 0,
  recharge_ussd1_mivo       INT NOT NULL DEFAULT 0,
  recharge_ok_r             VARCHAR(255) NOT NULL DEFAULT '',
  recharge_ok_r2            VARCHAR(255) NOT NULL DEFAULT '',
  disable_if_low_bal        INT NOT NULL DEFAULT 0,
  disable_callout_when_bal  INT NOT NULL DEFAULT 0,
  ussd2                     VARCHAR(255) NOT NULL DEFAULT '',
  ussd2_ok_match            VARCHAR(255) NOT NULL DEFAULT '',
  ussd22                    VARCHAR(255) NOT NULL DEFAULT '',
  ussd22_ok_match           VARCHAR(255) NOT NULL DEFAULT '',
  send_mail2                VARCHAR(255) NOT NULL DEFAULT '',
  disable_if_ussd2_undone   INT NOT NULL DEFAULT 0,
  recharge_limit            INT NOT NULL DEFAULT 0,
  send_email                VARCHAR(255) NOT NULL DEFAULT '',
  send_sms2                 VARCHAR(255) NOT NULL DEFAULT '',
  recharge_sms_num          VARCHAR(255) NOT NULL DEFAULT '',
  recharge_sms_msg          TEXT NOT NULL DEFAULT '',
  sms_report_mivo           INT NOT NULL DEFAULT 0,
  re_step2_enable           INT NOT NULL DEFAULT 0,
  re_step2_cmd              VARCHAR(255) NOT NULL DEFAULT '',
  re_step2_ok_r             VARCHAR(255) NOT NULL DEFAULT '',
  auto_reset_remain_enable  INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY auto_ussd_prov (prov_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Prepaid recharge cards.
CREATE TABLE IF NOT EXISTS recharge_card (
  id       INT NOT NULL AUTO_INCREMENT,
  card     VARCHAR(255) NOT NULL DEFAULT '',
  prov_id  INT NOT NULL DEFAULT 0,
  used     INT NOT NULL DEFAULT 0,
  mivoid   INT NOT NULL DEFAULT 0,
  use_time DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (id),
  KEY recharge_card_free (prov_id, used, use_time, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row of global settings.
CREATE TABLE IF NOT EXISTS `system` (
  id                                 INT NOT NULL AUTO_INCREMENT,
  disable_status                     INT NOT NULL DEFAULT 0,
  this_day                           INT NOT NULL DEFAULT 0,
  report_mail                        VARCHAR(255) NOT NULL DEFAULT '',
  email_report_gsm_logout_enable     INT NOT NULL DEFAULT 0,
  email_report_gsm_logout_time_limit INT NOT NULL DEFAULT 0,
  email_report_reg_logout_enable     INT NOT NULL DEFAULT 0,
  email_report_reg_logout_time_limit INT NOT NULL DEFAULT 0,
  email_report_remain_timeout_enable INT NOT NULL DEFAULT 0,
  email_forward_sms_enable           INT NOT NULL DEFAULT 0,
  json_send_url                      VARCHAR(1024) NOT NULL DEFAULT '',
  json_recv_url                      VARCHAR(1024) NOT NULL DEFAULT '',
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row of automatic-send settings.
CREATE TABLE IF NOT EXISTS auto (
  id                INT NOT NULL AUTO_INCREMENT,
  auto_reply        INT NOT NULL DEFAULT 0,
  reply_num_except  TEXT NOT NULL DEFAULT '',
  reply_msg         TEXT NOT NULL DEFAULT '',
  auto_send         INT NOT NULL DEFAULT 0,
  auto_send_num     VARCHAR(255) NOT NULL DEFAULT '',
  auto_send_msg     TEXT NOT NULL DEFAULT '',
  auto_send_timeout INT NOT NULL DEFAULT 0,
  all_send_num      VARCHAR(255) NOT NULL DEFAULT '',
  all_send_msg      TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---- Migrations: each statement is idempotent, so loading this file again
-- ---- brings an existing database up to date.

-- Suffix search in the address book: the numbers reversed, in invisible
-- generated columns (positional inserts and "select *" do not see them), so
-- "ends with" becomes an indexed "begins with".
ALTER TABLE receiver
  ADD COLUMN IF NOT EXISTS tel_rev  VARCHAR(64) AS (REVERSE(tel))  VIRTUAL INVISIBLE,
  ADD COLUMN IF NOT EXISTS tel1_rev VARCHAR(64) AS (REVERSE(tel1)) VIRTUAL INVISIBLE,
  ADD COLUMN IF NOT EXISTS tel2_rev VARCHAR(64) AS (REVERSE(tel2)) VIRTUAL INVISIBLE,
  ADD INDEX IF NOT EXISTS receiver_tel_rev (tel_rev),
  ADD INDEX IF NOT EXISTS receiver_tel1_rev (tel1_rev),
  ADD INDEX IF NOT EXISTS receiver_tel2_rev (tel2_rev);

-- The plans' warning recipients are phone numbers and mail addresses, and a
-- plan without a balance limit leaves it empty. A database made while these
-- were numbers had 0 for "nobody": that 0 becomes an empty text once, in the
-- same run that changes the type.
SET @plan_recipients_were_numbers = (SELECT DATA_TYPE = 'int' FROM information_schema.COLUMNS
  WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'auto_ussd' AND COLUMN_NAME = 'send_sms');
ALTER TABLE auto_ussd
  MODIFY COLUMN bal_limit  VARCHAR(64)  NOT NULL DEFAULT '',
  MODIFY COLUMN send_sms   VARCHAR(255) NOT NULL DEFAULT '',
  MODIFY COLUMN send_mail2 VARCHAR(255) NOT NULL DEFAULT '',
  MODIFY COLUMN send_email VARCHAR(255) NOT NULL DEFAULT '',
  MODIFY COLUMN send_sms2  VARCHAR(255) NOT NULL DEFAULT '';
UPDATE auto_ussd SET send_sms = IF(send_sms = '0', '', send_sms),
  send_mail2 = IF(send_mail2 = '0', '', send_mail2),
  send_email = IF(send_email = '0', '', send_email),
  send_sms2 = IF(send_sms2 = '0', '', send_sms2)
  WHERE @plan_recipients_were_numbers = 1;

-- Exactly-once receipt: each received SMS and each USSN text keeps the
-- report number its line gave it (and the USSN its line's id), in invisible
-- columns that the web interface's reads and inserts do not see, written by
-- the same statement as the row. A restarted worker reads a line's latest
-- numbers back, so the resend of a report that was stored but not yet
-- acknowledged is recognised as a repeat.
ALTER TABLE receive
  ADD COLUMN IF NOT EXISTS report_no INT NULL DEFAULT NULL INVISIBLE;
ALTER TABLE USSD
  ADD COLUMN IF NOT EXISTS report_no INT NULL DEFAULT NULL INVISIBLE,
  ADD COLUMN IF NOT EXISTS report_line INT NULL DEFAULT NULL INVISIBLE,
  ADD INDEX IF NOT EXISTS ussd_report_line (report_line, id);
-- A repeat is the same number with the same content (sender and text of an
-- SMS, the text of a USSN): each row also keeps a 64-bit hash of its
-- content, so a report under a number its line gave before (the line's
-- numbering started again) is told apart from a resend. A row written
-- before this column (NULL) matches its number alone.
ALTER TABLE receive
  ADD COLUMN IF NOT EXISTS report_hash BIGINT UNSIGNED NULL DEFAULT NULL INVISIBLE;
ALTER TABLE USSD
  ADD COLUMN IF NOT EXISTS report_hash BIGINT UNSIGNED NULL DEFAULT NULL INVISIBLE;

-- Own-number discovery: the attempts of one day (UTC day number) and the SIM
-- (IMSI) they were made for, so that an IMSI cleared and reported again
-- does not bring new attempts the same day. Invisible, like the columns
-- above, to positional reads.
ALTER TABLE mivo
  ADD COLUMN IF NOT EXISTS auto_num_imsi VARCHAR(128) NOT NULL DEFAULT '' INVISIBLE,
  ADD COLUMN IF NOT EXISTS auto_num_day  INT NOT NULL DEFAULT 0 INVISIBLE,
  ADD COLUMN IF NOT EXISTS auto_num_d    INT NOT NULL DEFAULT 0 INVISIBLE;

-- Several server instances on one database. Each instance keeps a heartbeat
-- row (the database's clock at its latest beat); `taken` is set (1) by the
-- live instance that claims the work of one that fell silent, named in
-- `taken_by`, and 2 once that work has moved; the silent instance's next
-- start clears both. Lines, jobs, destinations and cards record the instance
-- that holds them, in invisible columns ('' when none, or when written by a
-- release that did not know the instance).
CREATE TABLE IF NOT EXISTS heartbeat (
  name  VARCHAR(64) NOT NULL,
  beat  INT NOT NULL DEFAULT 0,
  taken TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
ALTER TABLE heartbeat
  ADD COLUMN IF NOT EXISTS taken_by VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin
    NOT NULL DEFAULT '';
ALTER TABLE mivo
  ADD COLUMN IF NOT EXISTS instance VARCHAR(64) NOT NULL DEFAULT '' INVISIBLE;
ALTER TABLE message
  ADD COLUMN IF NOT EXISTS instance VARCHAR(64) NOT NULL DEFAULT '' INVISIBLE;
ALTER TABLE sends
  ADD COLUMN IF NOT EXISTS instance VARCHAR(64) NOT NULL DEFAULT '' INVISIBLE;
ALTER TABLE recharge_card
  ADD COLUMN IF NOT EXISTS instance VARCHAR(64) NOT NULL DEFAULT '' INVISIBLE;

-- The plan schedule: the stored due time (`next_time`, or `fixed_next_time`
-- of a fixed-time plan) of a plan's latest run, written by the update that
-- moves the time on, so that the other instances run that time for their
-- own lines too. Invisible, like the columns above.
ALTER TABLE auto_ussd
  ADD COLUMN IF NOT EXISTS last_due INT NOT NULL DEFAULT 0 INVISIBLE;

-- Instance names compare byte for byte: "node" and "NODE " are two
-- instances, not one (the table's default collation is blind to case and to
-- trailing blanks). Every column that holds a name gets the binary no-pad
-- collation; each is altered only while it has another one, so loading the
-- file again changes nothing and rebuilds no table.
SET @zz_alter = IF((SELECT COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA =
    DATABASE() AND TABLE_NAME = 'heartbeat' AND COLUMN_NAME = 'name') = 'utf8mb4_nopad_bin', 'DO 0',
  'ALTER TABLE heartbeat MODIFY COLUMN name VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL');
PREPARE zz_stmt FROM @zz_alter;
EXECUTE zz_stmt;
DEALLOCATE PREPARE zz_stmt;
SET @zz_alter = IF((SELECT COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA =
    DATABASE() AND TABLE_NAME = 'mivo' AND COLUMN_NAME = 'instance') = 'utf8mb4_nopad_bin', 'DO 0',
  'ALTER TABLE mivo MODIFY COLUMN instance VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '''' INVISIBLE');
PREPARE zz_stmt FROM @zz_alter;
EXECUTE zz_stmt;
DEALLOCATE PREPARE zz_stmt;
SET @zz_alter = IF((SELECT COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA =
    DATABASE() AND TABLE_NAME = 'message' AND COLUMN_NAME = 'instance') = 'utf8mb4_nopad_bin', 'DO 0',
  'ALTER TABLE message MODIFY COLUMN instance VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '''' INVISIBLE');
PREPARE zz_stmt FROM @zz_alter;
EXECUTE zz_stmt;
DEALLOCATE PREPARE zz_stmt;
SET @zz_alter = IF((SELECT COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA =
    DATABASE() AND TABLE_NAME = 'sends' AND COLUMN_NAME = 'instance') = 'utf8mb4_nopad_bin', 'DO 0',
  'ALTER TABLE sends MODIFY COLUMN instance VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '''' INVISIBLE');
PREPARE zz_stmt FROM @zz_alter;
EXECUTE zz_stmt;
DEALLOCATE PREPARE zz_stmt;
SET @zz_alter = IF((SELECT COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA =
    DATABASE() AND TABLE_NAME = 'recharge_card' AND COLUMN_NAME = 'instance') = 'utf8mb4_nopad_bin', 'DO 0',
  'ALTER TABLE recharge_card MODIFY COLUMN instance VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '''' INVISIBLE');
PREPARE zz_stmt FROM @zz_alter;
EXECUTE zz_stmt;
DEALLOCATE PREPARE zz_stmt;

-- The event stream of zovezeri-api. A received SMS is its `receive` row; a
-- destination's result and a delivery report update their `sends` row in
-- place, so with native web-hooks ($webhooks='native') the server adds one
-- short row here right after it stores either (kind 1 sent, 2 failed, 3
-- delivered), in place of starting the web interface's script.
CREATE TABLE IF NOT EXISTS event_outbox (
  id     BIGINT NOT NULL AUTO_INCREMENT,
  kind   TINYINT NOT NULL DEFAULT 0,
  row_id INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- How far each consumer of the event stream has taken each source
-- ('receive' or 'outbox'): every row up to `low_water` is taken.
CREATE TABLE IF NOT EXISTS event_cursor (
  consumer  VARCHAR(64) NOT NULL,
  stream    VARCHAR(16) NOT NULL,
  low_water BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (consumer, stream)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Web-hook deliveries: one row per event taken from the stream, with the
-- body posted at every attempt. `state` 0 waits (due at `next_at`, Unix
-- time), 1 delivered, 2 given up; `url_kind` 0 posts to json_recv_url, 1 to
-- json_send_url. Delivered rows stay until the stream's cursor has passed
-- their source row, so a restart that reads rows again sends none twice.
CREATE TABLE IF NOT EXISTS webhook_delivery (
  event_id    VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  stream      VARCHAR(16) NOT NULL DEFAULT '',
  source_id   BIGINT NOT NULL DEFAULT 0,
  url_kind    TINYINT NOT NULL DEFAULT 0,
  payload     MEDIUMTEXT NOT NULL,
  created     BIGINT NOT NULL DEFAULT 0,
  attempts    INT NOT NULL DEFAULT 0,
  next_at     BIGINT NOT NULL DEFAULT 0,
  state       TINYINT NOT NULL DEFAULT 0,
  last_status INT NOT NULL DEFAULT 0,
  last_error  VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (event_id),
  KEY webhook_due (state, next_at),
  KEY webhook_source (stream, source_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A web-hook URL that answered 410 Gone (url_kind as above): nothing is
-- posted to it until `system` holds another URL of that kind.
CREATE TABLE IF NOT EXISTS webhook_gone (
  url_kind TINYINT NOT NULL,
  url      VARCHAR(1024) NOT NULL DEFAULT '',
  since    BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (url_kind)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Who posts the web-hooks when several zovezeri-api share the database:
-- the holder named here, until `until` (Unix time by the database's clock)
-- unless it renews its lease first.
CREATE TABLE IF NOT EXISTS webhook_lease (
  name   VARCHAR(32) NOT NULL,
  holder VARCHAR(128) NOT NULL DEFAULT '',
  until  BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Where the applications reach each instance with "CRON2": the address the
-- database saw it connect from and its UDP port ("127.0.0.1:44444"),
-- written at each worker's start.
ALTER TABLE heartbeat
  ADD COLUMN IF NOT EXISTS addr VARCHAR(64) NOT NULL DEFAULT '';

-- Jobs queued by applications: the API key that made one (`api_key.id`;
-- NULL for the web interface's and the tool's), and the moment before
-- which the send engine leaves it (0: at once). A destination's first
-- delivery report keeps its time. Invisible, like the columns above.
ALTER TABLE message
  ADD COLUMN IF NOT EXISTS api_key INT NULL DEFAULT NULL INVISIBLE,
  ADD COLUMN IF NOT EXISTS due INT NOT NULL DEFAULT 0 INVISIBLE;
ALTER TABLE sends
  ADD COLUMN IF NOT EXISTS delivered DATETIME NULL DEFAULT NULL INVISIBLE;
-- Received SMS in the order of their time, for readers that follow them.
ALTER TABLE receive
  ADD INDEX IF NOT EXISTS receive_time (time, id);

-- The HTTP API's keys. Only a key's SHA-256 is kept (hex), found by the
-- first characters of its random part (`prefix`, not secret); `scopes` is
-- a comma list of send, read, admin, smpp and mo. A revoked key keeps its row, so
-- the jobs it made still name it.
CREATE TABLE IF NOT EXISTS api_key (
  id      INT NOT NULL AUTO_INCREMENT,
  name    VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  prefix  CHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  hash    CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  scopes  VARCHAR(64) NOT NULL DEFAULT 'send,read',
  created DATETIME NULL DEFAULT NULL,
  revoked DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (id),
  KEY api_key_prefix (prefix),
  KEY api_key_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Requests made with an Idempotency-Key: one row per (API key, idempotency
-- key), written in the transaction that writes the job, so two requests
-- racing with one key make one job; the answer is kept for a repeat within
-- 24 hours. `body_hash` is the SHA-256 (hex) of the request's JSON.
CREATE TABLE IF NOT EXISTS api_idempotency (
  key_id    INT NOT NULL,
  idem_key  VARBINARY(255) NOT NULL,
  body_hash CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  created   INT NOT NULL DEFAULT 0,
  job       INT NOT NULL DEFAULT 0,
  response  MEDIUMTEXT NOT NULL DEFAULT '',
  PRIMARY KEY (key_id, idem_key),
  KEY api_idempotency_created (created)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- SMPP accounts: a key with the scope smpp binds with its name and an
-- SMPP password of 8 characters, kept as the SHA-256 (hex) of `smpp_salt`
-- (16 hex characters, random per key) followed by the password. Empty for
-- a key without the scope.
ALTER TABLE api_key
  ADD COLUMN IF NOT EXISTS smpp_salt CHAR(16) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS smpp_hash CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '';

-- The message ids given to the held parts of a concatenated text sent over
-- SMPP, each naming the destination the whole text became (`sends.id`), so
-- query_sm and the receipts know them.
CREATE TABLE IF NOT EXISTS smpp_part (
  part_id  VARCHAR(20) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  sends_id INT NOT NULL,
  PRIMARY KEY (part_id),
  KEY smpp_part_sends (sends_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- What an SMPP submit asked for its receipts: the destination, the
-- account, `registered_delivery` as sent, and the addresses the receipt
-- carries back (the client's source_addr, the number it went to).
CREATE TABLE IF NOT EXISTS smpp_submit (
  sends_id            INT NOT NULL,
  key_id              INT NOT NULL,
  registered_delivery TINYINT NOT NULL DEFAULT 0,
  source_addr         VARCHAR(21) NOT NULL DEFAULT '',
  submitted           INT NOT NULL DEFAULT 0,
  PRIMARY KEY (sends_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- deliver_sm waiting for an SMPP account's binds: receipts (`kind` 1) and
-- received SMS (`kind` 2), one row per account and event, kept until one of
-- the account's binds answers ESME_ROK (`state` 1), tried again at
-- `next_at` (Unix time) after an error. `message_id` is the receipted
-- message's id; `text` the short message's text in UTF-8.
CREATE TABLE IF NOT EXISTS smpp_delivery (
  id               BIGINT NOT NULL AUTO_INCREMENT,
  key_id           INT NOT NULL,
  event_id         VARCHAR(96) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  kind             TINYINT NOT NULL DEFAULT 1,
  source_addr      VARCHAR(64) NOT NULL DEFAULT '',
  destination_addr VARCHAR(64) NOT NULL DEFAULT '',
  message_id       VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '',
  message_state    TINYINT NOT NULL DEFAULT 0,
  text             TEXT NOT NULL DEFAULT '',
  created          INT NOT NULL DEFAULT 0,
  next_at          INT NOT NULL DEFAULT 0,
  attempts         INT NOT NULL DEFAULT 0,
  state            TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY smpp_delivery_event (key_id, event_id),
  KEY smpp_delivery_due (state, key_id, next_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
