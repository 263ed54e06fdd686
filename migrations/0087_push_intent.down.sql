drop table push_intent;
