// Recharge plans: the `auto_ussd` rows that evaluate balances or recharge,
// loaded into `auto_recharge_head` (newest loaded at the head, so the list
// runs in the reverse of the database's order).
//
// Lifetime: rebuilt wholesale by auto_recharge_init (start-up and the
// "recharge" command); nothing keeps a pointer to a plan across a reload.
// The recharge cool-downs beside the list outlive a reload (memory only: a
// restart forgets them).
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>

namespace zovezeri {

struct Worker;

struct recharge_plan {
  int32_t kind = 0;  // 0 USSD texts, 1 SMS texts, other: scheduled recharges only
  char bal_chars[161] = "";
  char zero_chars[161] = "";
  float limit = 0;
  char recharge_prefix[161] = "";
  char recharge_suffix[161] = "";
  int32_t prov_id = 0;
  int32_t group_id = 0;
  char send_sms[128] = "";
  int32_t recharge_type = 0;
  int32_t recharge_line = 0;
  char recharge_ok_r[64] = "";
  char recharge_ok_r2[64] = "";
  char re_step2_ok_r[64] = "";
  char re_step2_cmd[64] = "";
  int32_t disable_if_low_bal = 0;
  int32_t disable_callout_when_bal = 0;
  char ussd2[64] = "";
  char ussd2_ok_match[64] = "";
  char ussd22[64] = "";
  char ussd22_ok_match[64] = "";
  char send_mail2[64] = "";
  int32_t disable_if_ussd2_undone = 0;
  char send_email[64] = "";
  char send_sms2[64] = "";
  int32_t report_line = 0;
  char recharge_sms_num[64] = "";
  int32_t attempts = 0;
  int32_t reset_remain = 0;
  int32_t id = 0;
  int32_t remain_set = 0;
};

class RechargePlans {
 public:
  // auto_recharge_head: the front is the head.
  std::list<recharge_plan> auto_recharge_head;

  // The first plan of the provider that serves the group (its group_id 0 or
  // equal); null when none.
  recharge_plan* find_for_line(int32_t provider, int32_t group_id);

  // Recharge cool-down: a line whose recharge was confirmed less than
  // `cooldown` seconds ago is not warned about nor recharged again for a low
  // reading (the network may not have credited the SIM yet).
  void recharge_confirmed(int32_t line_id, int32_t now);
  // Whether the line is inside its cool-down at `now`; `*first` tells
  // whether this is the first low reading inside it (the one to log).
  bool in_cooldown(int32_t line_id, int32_t now, int32_t cooldown, bool* first);

 private:
  struct Recharged {
    int32_t at = 0;       // when the recharge was confirmed
    bool logged = false;  // a low reading inside the cool-down was logged
  };
  std::unordered_map<int32_t, Recharged> recharged_;  // by line id
};

// Rebuilds the plan list from `auto_ussd`. 0, or -1 when the query failed
// (the list is then empty).
int auto_recharge_init(Worker& w);

}  // namespace zovezeri
