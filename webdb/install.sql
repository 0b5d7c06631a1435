-- The reference web database: the stand-in for a site's web database, for tests, the demo and
-- benchmarks. Run in an empty database:
--
--   psql -v ON_ERROR_STOP=1 -f webdb/install.sql [-v account=NAME -v account_password=SECRET]
--
-- Oracle's packages are schemas of the same name in lower case (zelk_utils, zelk_exp_utils); the
-- tables and views live in the schema zelk (the default ShemaWeb "ZELK" folded to lower case).
-- A procedure with an output cursor p_dataset is a set-returning function of its other parameters;
-- a procedure with OUT or IN OUT parameters is a procedure; a function result is a function.
-- Numbers are numeric, strings text, dates timestamp (without time zone).
--
-- For tests: every routine of zelk_utils and zelk_exp_utils appends one row to zelk_test.call_log
-- (proc = 'package.procedure' in lower case, params = its IN and IN OUT parameters by lower-case
-- name), and a row of zelk_test.faults for a routine makes it fail on demand (see zelk_test.enter).
-- The setting zelk_test.log_calls = off (ALTER DATABASE ... SET, or SET in a session) stops the
-- logging, for benchmarks: the log writes a jsonb row per call and grows by gigabytes in a large
-- run. Unset, as in the tests, it is on.

\set ON_ERROR_STOP 1
SET client_min_messages = warning;

-- The services' account (a role is shared by every database of the cluster).
\if :{?account}
\else
\set account VANTRIMQUOSHEL
\endif
\if :{?account_password}
\else
\set account_password VANTRIMQUOSHEL
\endif
SELECT format('CREATE ROLE %I LOGIN PASSWORD %L', :'account', :'account_password')
WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = :'account') \gexec

CREATE SCHEMA zelk;
CREATE SCHEMA zelk_utils;
CREATE SCHEMA zelk_exp_utils;
CREATE SCHEMA zelk_test;

----------------------------------------------------------------------------------------------------
-- Call log and faults
----------------------------------------------------------------------------------------------------

CREATE TABLE zelk_test.call_log (
  id bigserial PRIMARY KEY,
  proc text NOT NULL,
  params jsonb NOT NULL,
  called_at timestamptz NOT NULL DEFAULT clock_timestamp()
);

-- A row makes the routine proc return outres as P_ZELK_OUTRES and error_txt as P_ERROR_TXT (where
-- it has them) without doing its work, or raise raise_msg when that is set, until it is deleted.
CREATE TABLE zelk_test.faults (
  proc text PRIMARY KEY,
  outres integer,
  error_txt text,
  raise_msg text
);

-- Called first by every routine: logs the call and looks up a fault. hit = a fault row exists (the
-- routine then returns outres and error_txt and does nothing else).
CREATE FUNCTION zelk_test.enter(p_proc text, p_params jsonb, OUT hit boolean, OUT outres integer,
                                OUT error_txt text)
LANGUAGE plpgsql AS $$
DECLARE
  f zelk_test.faults;
BEGIN
  IF coalesce(current_setting('zelk_test.log_calls', true), '') <> 'off' THEN
    INSERT INTO zelk_test.call_log (proc, params) VALUES (p_proc, p_params);
  END IF;
  SELECT * INTO f FROM zelk_test.faults WHERE proc = p_proc;
  hit := FOUND;
  IF FOUND THEN
    IF f.raise_msg IS NOT NULL THEN
      RAISE EXCEPTION USING MESSAGE = f.raise_msg;
    END IF;
    outres := f.outres;
    error_txt := f.error_txt;
  END IF;
END $$;

----------------------------------------------------------------------------------------------------
-- Tables
----------------------------------------------------------------------------------------------------

-- Emitents (card issuers) and their filials as the web knows them, with their delivery settings.
CREATE TABLE zelk.emitents (
  emitent_id_web bigserial PRIMARY KEY,
  emitent_num_owner integer NOT NULL,
  filial_num_owner integer NOT NULL,
  name text,
  is_active integer NOT NULL DEFAULT 1,
  send_enabled integer NOT NULL DEFAULT 1,       -- listed in v_emitent_send_list
  emit_type_change integer NOT NULL DEFAULT 1,   -- 0 DCOM to emit_host, otherwise e-mail
  emit_host text,
  emit_email text,
  use_http integer NOT NULL DEFAULT 0,
  http_server text,
  http_port integer,
  use_http_proxy integer NOT NULL DEFAULT 0,
  http_proxy_server text,
  http_proxy_port integer,
  use_http_proxy_auth integer NOT NULL DEFAULT 0,
  http_proxy_user text,
  http_proxy_pswd text,
  download_order integer,                        -- lower loads earlier
  has_active_discount integer,
  ad_calc_month_count integer,
  has_rfid integer,
  UNIQUE (emitent_num_owner, filial_num_owner)
);

-- Emitents and filials as the processing centre reports them (reference data).
CREATE TABLE zelk.ref_emitents (
  owner_emitent_num integer NOT NULL,
  owner_filial_num integer NOT NULL,
  emitent_num integer NOT NULL,
  filial_num integer NOT NULL,
  name text,
  is_active integer,
  PRIMARY KEY (owner_emitent_num, owner_filial_num, emitent_num, filial_num)
);

CREATE TABLE zelk.services (
  emitent_id_web bigint NOT NULL,
  service_id integer NOT NULL,
  name text,
  unit text,
  active integer,
  is_currency integer,
  PRIMARY KEY (emitent_id_web, service_id)
);

CREATE TABLE zelk.pos (
  owner_emitent_num integer NOT NULL,
  owner_filial_num integer NOT NULL,
  emitent_num integer NOT NULL,
  filial_num integer NOT NULL,
  pos_number integer NOT NULL,
  name text,
  address text,
  visible_in_web integer NOT NULL DEFAULT 0,
  PRIMARY KEY (owner_emitent_num, owner_filial_num, emitent_num, filial_num, pos_number)
);

CREATE TABLE zelk.pos_prices (
  emitent_num integer NOT NULL,
  filial_num integer NOT NULL,
  pos_id integer NOT NULL,
  trm_num integer NOT NULL,
  service_id integer NOT NULL,
  price numeric,
  price_start_date text NOT NULL,
  status integer,
  received_at timestamp NOT NULL DEFAULT localtimestamp,
  confirm_sent_at timestamp,                     -- confirmed back to the centre
  PRIMARY KEY (emitent_num, filial_num, pos_id, trm_num, service_id, price_start_date)
);

CREATE TABLE zelk.clients (
  client_id_web bigserial PRIMARY KEY,
  emitent_id_web bigint NOT NULL,
  zelk_id integer NOT NULL,                      -- the client's number at the centre
  client_type integer NOT NULL,
  filial_num integer,
  name text,
  email text,
  phone text,
  inbl integer,
  sl_al_debtor_sign integer,
  sl_in_debtor_sign integer,
  ml_al_debtor_sign integer,
  ml_in_debtor_sign integer,
  name_for_report text,
  graph_num_card numeric,
  generate_login integer,
  card_or_email integer,
  password_num_crd integer,
  zelk_state integer,                            -- confirmed by the centre
  birth timestamp,
  sex text,
  export_pending integer NOT NULL DEFAULT 0,     -- to be sent in the next client list
  updated_at timestamp NOT NULL DEFAULT localtimestamp,
  UNIQUE (emitent_id_web, zelk_id, client_type)
);
CREATE INDEX clients_pending ON zelk.clients (emitent_id_web) WHERE export_pending = 1;

CREATE TABLE zelk.holders (
  client_id_web bigint NOT NULL,
  holder_name text NOT NULL,
  PRIMARY KEY (client_id_web, holder_name)
);

CREATE TABLE zelk.accounts (
  emitent_id_web bigint,
  client_id_web bigint NOT NULL,
  service_id integer NOT NULL,
  balance numeric,
  dl_inf_barrier numeric,
  dl_alrm_barrier numeric,
  ml_inf_barrier numeric,
  ml_alrm_barrier numeric,
  time_credit numeric,
  PRIMARY KEY (client_id_web, service_id)
);

CREATE TABLE zelk.cards (
  client_id_web bigint NOT NULL,
  card_num text NOT NULL,
  card_state integer,
  card_holder text,
  bonus_exists integer,
  bonus_size numeric,
  bonus_quota numeric,
  lnr_types_id integer,
  current_bonus numeric,
  max_bonus numeric,
  old_bonus numeric,
  discont_percent numeric,
  expiry_date timestamp,
  max_consumption numeric,
  petroltank numeric,
  ad_bonus numeric,
  ad_begin_of_period timestamp,
  PRIMARY KEY (client_id_web, card_num)
);

CREATE TABLE zelk.purses (
  emitent_id_web bigint,
  card_num text NOT NULL,
  service_id integer NOT NULL,
  balance numeric,
  balance_quota numeric,
  quota numeric,
  quota_type integer,
  quota_kind integer,
  schema_number integer,
  PRIMARY KEY (card_num, service_id)
);

-- Mifare cards bound to a card (card_num) or to a client (client_id_web).
CREATE TABLE zelk.mifare_cards (
  id bigserial PRIMARY KEY,
  card_num text,
  client_id_web bigint,
  mifare_card_num text NOT NULL,
  mifare_serial_num text,
  mifare_days text,
  mifare_time_from numeric,
  mifare_time_to numeric,
  petroltank numeric,
  vehicle_name text,
  vehicle_number text
);
-- A card's and a client's Mifare cards are replaced one by one and cleared with the card.
CREATE INDEX mifare_cards_card ON zelk.mifare_cards (card_num, mifare_card_num);
CREATE INDEX mifare_cards_client ON zelk.mifare_cards (client_id_web, mifare_card_num);

CREATE TABLE zelk.transactions (
  trn_guid text PRIMARY KEY,
  emitent_id_web bigint,
  owner_emitent_num integer,
  owner_filial_num integer,
  client_id_web bigint,
  emitent_num integer,
  pos_id integer,
  terminal_id integer,
  card_number text,
  date_of timestamp,
  service_id integer,
  currency_id integer,
  amount numeric,
  cost_on_pos numeric,
  cost_client numeric,
  price_on_pos numeric,
  price_client numeric,
  delta_price numeric,
  delta_cost numeric,
  pos_delta_price numeric,
  pos_delta_cost numeric,
  schema_number integer,
  trn_number integer,
  discount_value numeric,
  discount_type integer,
  trn_bonus numeric,
  current_bonus numeric,
  trn_rbonus numeric,
  trn_cashpay numeric,
  acc_trn_comment text,
  odometr numeric,
  rfid_num numeric,
  export_pending integer NOT NULL DEFAULT 0      -- to be sent in the next transaction list
);
-- The export reads an emitent's pending transactions.
CREATE INDEX transactions_pending ON zelk.transactions (emitent_id_web) WHERE export_pending = 1;

-- Goods lines (IBS) of a transaction, keyed by the parent transaction's GUID (guid_139).
CREATE TABLE zelk.ibs_lines (
  ibs_guid text PRIMARY KEY,
  guid_139 text NOT NULL,
  gds_code text,
  gds_name text,
  amount numeric,
  price numeric,
  received_at timestamp NOT NULL DEFAULT localtimestamp,
  confirm_sent_at timestamp
);
CREATE INDEX ibs_lines_parent ON zelk.ibs_lines (guid_139);

-- Requests raised on the web. state: 0 new, 1 sent to the centre, 2 confirmed by the centre.
CREATE TABLE zelk.lost_card_requests (
  request_id bigserial PRIMARY KEY,
  emitent_id_web bigint NOT NULL,
  client_id_web bigint NOT NULL,
  card_number text NOT NULL,
  lost_comment text,
  date_create timestamp NOT NULL DEFAULT localtimestamp,
  state integer NOT NULL DEFAULT 0,
  confirmed_at timestamp
);

CREATE TABLE zelk.change_holder_requests (
  request_id bigserial PRIMARY KEY,
  emitent_id_web bigint NOT NULL,
  client_id_web bigint NOT NULL,
  card_number text NOT NULL,
  new_name text,
  date_create timestamp NOT NULL DEFAULT localtimestamp,
  state integer NOT NULL DEFAULT 0,
  confirmed_at timestamp
);

-- DR and DD requests: the centre answers with a result, which the web confirms back.
CREATE TABLE zelk.dr_requests (
  dr_request_id bigserial PRIMARY KEY,
  emitent_id_web bigint NOT NULL,
  client_id_web bigint NOT NULL,
  card_number text,
  service_id integer,
  amount numeric,
  date_of timestamp NOT NULL DEFAULT localtimestamp,
  state integer NOT NULL DEFAULT 0,
  confirmed_at timestamp,
  request_state_id integer,
  cancel_cause_id integer,
  date_begin timestamp,
  date_end timestamp,
  group_id integer,
  id_in_group integer,
  price numeric,
  date_of_answer timestamp,
  answered_at timestamp,
  answer_confirm_sent_at timestamp
);

CREATE TABLE zelk.dd_requests (
  dd_request_id bigserial PRIMARY KEY,
  emitent_id_web bigint NOT NULL,
  client_id_web bigint NOT NULL,
  card_number text,
  service_id integer,
  amount numeric,
  date_of timestamp NOT NULL DEFAULT localtimestamp,
  state integer NOT NULL DEFAULT 0,
  confirmed_at timestamp,
  request_state_id integer,
  cancel_cause_id integer,
  date_begin timestamp,
  date_end timestamp,
  group_id integer,
  id_in_group integer,
  price numeric,
  date_of_answer timestamp,
  answered_at timestamp,
  answer_confirm_sent_at timestamp
);

-- Oil (RCL) requests.
CREATE TABLE zelk.oil_requests (
  oil_request_id bigserial PRIMARY KEY,
  emitent_id_web bigint NOT NULL,
  client_id_web bigint NOT NULL,
  card_number text,
  date_begin timestamp,
  date_of timestamp NOT NULL DEFAULT localtimestamp,
  state integer NOT NULL DEFAULT 0,
  confirmed_at timestamp,
  request_state_id integer,
  cancel_cause_id integer,
  res_date_begin timestamp,
  res_date_end timestamp,
  date_of_answer timestamp,
  guid text,
  answered_at timestamp,
  answer_confirm_sent_at timestamp
);

CREATE TABLE zelk.last_update (
  id integer PRIMARY KEY CHECK (id = 1),
  updated_at timestamp
);
INSERT INTO zelk.last_update VALUES (1, NULL);

CREATE TABLE zelk.version_db (
  description text,
  version text
);
INSERT INTO zelk.version_db VALUES ('Zelk reference web database', '1.0.0');

----------------------------------------------------------------------------------------------------
-- Views
----------------------------------------------------------------------------------------------------

CREATE VIEW zelk.v_emitent_send_list AS
SELECT e.emitent_id_web, e.emitent_num_owner, e.filial_num_owner, e.emit_type_change, e.emit_host,
       e.emit_email, e.use_http, e.http_server, e.http_port, e.use_http_proxy, e.http_proxy_server,
       e.http_proxy_port, e.use_http_proxy_auth, e.http_proxy_user, e.http_proxy_pswd
  FROM zelk.emitents e
 WHERE e.send_enabled = 1 AND e.is_active = 1
 ORDER BY e.emitent_id_web;

CREATE VIEW zelk.v_zelk_version_db AS
SELECT description, version FROM zelk.version_db;

----------------------------------------------------------------------------------------------------
-- Helpers for the row fragments
----------------------------------------------------------------------------------------------------

-- A value as the text of an XML attribute.
CREATE FUNCTION zelk.xa(v anyelement) RETURNS text
LANGUAGE sql IMMUTABLE AS $$
  SELECT replace(replace(replace(replace(replace(coalesce(v::text, ''),
         '&', '&amp;'), '<', '&lt;'), '>', '&gt;'), '"', '&quot;'), '''', '&apos;')
$$;

-- A date in the exchange format "dd-mm-yyyy hh:nn:ss".
CREATE FUNCTION zelk.xd(v timestamp) RETURNS text
LANGUAGE sql IMMUTABLE AS $$ SELECT coalesce(to_char(v, 'DD-MM-YYYY HH24:MI:SS'), '') $$;

-- A number with the decimal comma of the exchange format.
CREATE FUNCTION zelk.xn(v numeric) RETURNS text
LANGUAGE sql IMMUTABLE AS $$ SELECT coalesce(replace(v::text, '.', ','), '') $$;

-- The routines take their numbers as numeric (the services bind every number that way), while
-- the keys are bigint or integer. Comparing a bigint column with a numeric value compares as
-- numeric and no index of the column serves it: every lookup of a client's rows would read the
-- whole table. These turn the parameter into the column's type first; a value that is not a
-- whole number within the type's range matches no key, as the comparison as numeric would.
CREATE FUNCTION zelk.web_key(v numeric) RETURNS bigint
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
  SELECT CASE WHEN v = trunc(v) AND v BETWEEN -9223372036854775808 AND 9223372036854775807
              THEN v::bigint END
$$;

CREATE FUNCTION zelk.num_key(v numeric) RETURNS integer
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
  SELECT CASE WHEN v = trunc(v) AND v BETWEEN -2147483648 AND 2147483647 THEN v::integer END
$$;

-- The client's number at the centre.
CREATE FUNCTION zelk.client_num(p_client_id_web bigint) RETURNS text
LANGUAGE sql STABLE AS $$
  SELECT coalesce((SELECT zelk_id::text FROM zelk.clients WHERE client_id_web = p_client_id_web), '')
$$;

-- The emitent's number and filial for its web identifier.
CREATE FUNCTION zelk.owner_of(p_emitent_id_web numeric, OUT emitent_num integer,
                              OUT filial_num integer)
LANGUAGE sql STABLE AS $$
  SELECT emitent_num_owner, filial_num_owner FROM zelk.emitents
   WHERE emitent_id_web = zelk.web_key(p_emitent_id_web)
$$;

----------------------------------------------------------------------------------------------------
-- zelk_utils: what the export service reads (each cursor marks the rows it returns as sent, in the
-- caller's transaction: a run that fails and rolls back sends them again)
----------------------------------------------------------------------------------------------------

CREATE FUNCTION zelk_utils.get_lost_card_request(p_emitent_id_web numeric, p_is_urgent numeric)
RETURNS TABLE (lost_card_data text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_utils.get_lost_card_request',
    jsonb_build_object('p_emitent_id_web', p_emitent_id_web, 'p_is_urgent', p_is_urgent));
  IF f.hit THEN RETURN; END IF;
  RETURN QUERY
  WITH sent AS (
    UPDATE zelk.lost_card_requests r SET state = 1
     WHERE r.emitent_id_web = zelk.web_key(p_emitent_id_web) AND r.state = 0
    RETURNING r.*)
  SELECT '<LostCardReq RequestID="' || s.request_id || '" ClientID="' || c.zelk_id
         || '" ClientType="' || c.client_type || '" CardNumber="' || zelk.xa(s.card_number)
         || '" Comment="' || zelk.xa(s.lost_comment) || '" DateCreate="' || zelk.xd(s.date_create)
         || '"/>'
    FROM sent s JOIN zelk.clients c ON c.client_id_web = s.client_id_web
   ORDER BY s.request_id;
END $$;

CREATE FUNCTION zelk_utils.get_client_list(p_zelk_emitent_id numeric)
RETURNS TABLE (requestdata text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_utils.get_client_list',
    jsonb_build_object('p_zelk_emitent_id', p_zelk_emitent_id));
  IF f.hit THEN RETURN; END IF;
  RETURN QUERY
  WITH sent AS (
    UPDATE zelk.clients c SET export_pending = 0
     WHERE c.emitent_id_web = zelk.web_key(p_zelk_emitent_id) AND c.export_pending = 1
    RETURNING c.*)
  SELECT '<Client ClientWebID="' || s.client_id_web || '" ID="' || s.zelk_id || '" Type="'
         || s.client_type || '" Name="' || zelk.xa(s.name) || '" EMail="' || zelk.xa(s.email)
         || '" Phone="' || zelk.xa(s.phone) || '"/>'
    FROM sent s
   ORDER BY s.client_id_web;
END $$;

CREATE FUNCTION zelk_utils.get_trn_list(p_zelk_emitent_id numeric)
RETURNS TABLE (client_type numeric, requestdata2 text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_utils.get_trn_list',
    jsonb_build_object('p_zelk_emitent_id', p_zelk_emitent_id));
  IF f.hit THEN RETURN; END IF;
  RETURN QUERY
  WITH sent AS (
    UPDATE zelk.transactions t SET export_pending = 0
     WHERE t.emitent_id_web = zelk.web_key(p_zelk_emitent_id) AND t.export_pending = 1
    RETURNING t.*)
  SELECT c.client_type::numeric,
         '<TRN Trn_GUID="' || zelk.xa(s.trn_guid) || '" ClientID="' || c.zelk_id
         || '" Card_Number="' || zelk.xa(s.card_number) || '" Date_Of="' || zelk.xd(s.date_of)
         || '" POSID="' || coalesce(s.pos_id::text, '') || '" ServiceID="'
         || coalesce(s.service_id::text, '') || '" Amount="' || zelk.xn(s.amount)
         || '" Cost_Client="' || zelk.xn(s.cost_client) || '"/>'
    FROM sent s JOIN zelk.clients c ON c.client_id_web = s.client_id_web
   ORDER BY c.client_type, s.date_of, s.trn_guid;
END $$;

CREATE FUNCTION zelk_utils.get_dr_request(p_emitent_id_web numeric)
RETURNS TABLE (requestdata text, date_of timestamp)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_utils.get_dr_request',
    jsonb_build_object('p_emitent_id_web', p_emitent_id_web));
  IF f.hit THEN RETURN; END IF;
  -- The fragment ends inside the attribute Date_Of; the export service completes it.
  RETURN QUERY
  WITH sent AS (
    UPDATE zelk.dr_requests r SET state = 1
     WHERE r.emitent_id_web = zelk.web_key(p_emitent_id_web) AND r.state = 0
    RETURNING r.*)
  SELECT '<DRReq DR_Request_ID="' || s.dr_request_id
         || '" ClientID="' || zelk.client_num(s.client_id_web)
         || '" CardNumber="' || zelk.xa(s.card_number) || '" ServiceID="'
         || coalesce(s.service_id::text, '') || '" Amount="' || zelk.xn(s.amount)
         || '" Date_Of="',
         s.date_of
    FROM sent s
   ORDER BY s.dr_request_id;
END $$;

CREATE FUNCTION zelk_utils.get_confirm_ibs(p_emitent_id_web numeric)
RETURNS TABLE (requestdata text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_utils.get_confirm_ibs',
    jsonb_build_object('p_emitent_id_web', p_emitent_id_web));
  IF f.hit THEN RETURN; END IF;
  RETURN QUERY
  WITH sent AS (
    UPDATE zelk.ibs_lines l SET confirm_sent_at = localtimestamp
      FROM zelk.transactions t
     WHERE t.trn_guid = l.guid_139 AND t.emitent_id_web = zelk.web_key(p_emitent_id_web)
       AND l.confirm_sent_at IS NULL
    RETURNING l.*)
  SELECT '<IBS IBSGUID="' || zelk.xa(s.ibs_guid) || '" IBS139GUID="' || zelk.xa(s.guid_139)
         || '"/>'
    FROM sent s
   ORDER BY s.guid_139, s.ibs_guid;
END $$;

CREATE FUNCTION zelk_utils.get_confirm_dr_request(p_emitent_id_web numeric)
RETURNS TABLE (requestdata text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_utils.get_confirm_dr_request',
    jsonb_build_object('p_emitent_id_web', p_emitent_id_web));
  IF f.hit THEN RETURN; END IF;
  RETURN QUERY
  WITH sent AS (
    UPDATE zelk.dr_requests r SET answer_confirm_sent_at = localtimestamp
     WHERE r.emitent_id_web = zelk.web_key(p_emitent_id_web) AND r.answered_at IS NOT NULL
       AND r.answer_confirm_sent_at IS NULL
    RETURNING r.*)
  SELECT '<DR' || s.dr_request_id || '/>' FROM sent s ORDER BY s.dr_request_id;
END $$;

CREATE FUNCTION zelk_utils.get_dd_request(p_emitent_id_web numeric)
RETURNS TABLE (requestdata text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_utils.get_dd_request',
    jsonb_build_object('p_emitent_id_web', p_emitent_id_web));
  IF f.hit THEN RETURN; END IF;
  RETURN QUERY
  WITH sent AS (
    UPDATE zelk.dd_requests r SET state = 1
     WHERE r.emitent_id_web = zelk.web_key(p_emitent_id_web) AND r.state = 0
    RETURNING r.*)
  SELECT '<DDReq DD_Request_ID="' || s.dd_request_id
         || '" ClientID="' || zelk.client_num(s.client_id_web)
         || '" CardNumber="' || zelk.xa(s.card_number) || '" ServiceID="'
         || coalesce(s.service_id::text, '') || '" Amount="' || zelk.xn(s.amount)
         || '" Date_Of="' || zelk.xd(s.date_of) || '"/>'
    FROM sent s
   ORDER BY s.dd_request_id;
END $$;

CREATE FUNCTION zelk_utils.get_confirm_dd_request(p_emitent_id_web numeric)
RETURNS TABLE (requestdata text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_utils.get_confirm_dd_request',
    jsonb_build_object('p_emitent_id_web', p_emitent_id_web));
  IF f.hit THEN RETURN; END IF;
  RETURN QUERY
  WITH sent AS (
    UPDATE zelk.dd_requests r SET answer_confirm_sent_at = localtimestamp
     WHERE r.emitent_id_web = zelk.web_key(p_emitent_id_web) AND r.answered_at IS NOT NULL
       AND r.answer_confirm_sent_at IS NULL
    RETURNING r.*)
  SELECT '<DD' || s.dd_request_id || '/>' FROM sent s ORDER BY s.dd_request_id;
END $$;

-- requestdata is a format pattern: the export service puts date_begin and date_of into its two
-- "%s" (a literal per cent sign of the data is doubled).
CREATE FUNCTION zelk_utils.get_oil_request(p_emitent_id_web numeric)
RETURNS TABLE (requestdata text, date_begin text, date_of text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_utils.get_oil_request',
    jsonb_build_object('p_emitent_id_web', p_emitent_id_web));
  IF f.hit THEN RETURN; END IF;
  RETURN QUERY
  WITH sent AS (
    UPDATE zelk.oil_requests r SET state = 1
     WHERE r.emitent_id_web = zelk.web_key(p_emitent_id_web) AND r.state = 0
    RETURNING r.*)
  SELECT replace('<RCLReq RCL_Request_ID="' || s.oil_request_id || '" ClientID="'
                 || zelk.client_num(s.client_id_web) || '" CardNumber="' || zelk.xa(s.card_number), '%', '%%')
         || '" Date_Begin="%s" Date_Of="%s"/>',
         zelk.xd(s.date_begin), zelk.xd(s.date_of)
    FROM sent s
   ORDER BY s.oil_request_id;
END $$;

CREATE FUNCTION zelk_utils.get_confirm_oil_request(p_emitent_id_web numeric)
RETURNS TABLE (requestdata text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_utils.get_confirm_oil_request',
    jsonb_build_object('p_emitent_id_web', p_emitent_id_web));
  IF f.hit THEN RETURN; END IF;
  RETURN QUERY
  WITH sent AS (
    UPDATE zelk.oil_requests r SET answer_confirm_sent_at = localtimestamp
     WHERE r.emitent_id_web = zelk.web_key(p_emitent_id_web) AND r.answered_at IS NOT NULL
       AND r.answer_confirm_sent_at IS NULL
    RETURNING r.*)
  SELECT '<RCL' || s.oil_request_id || '/>' FROM sent s ORDER BY s.oil_request_id;
END $$;

CREATE FUNCTION zelk_utils.get_ch_card_holder_request(p_emitent_id_web numeric)
RETURNS TABLE (ch_hold_data text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_utils.get_ch_card_holder_request',
    jsonb_build_object('p_emitent_id_web', p_emitent_id_web));
  IF f.hit THEN RETURN; END IF;
  RETURN QUERY
  WITH sent AS (
    UPDATE zelk.change_holder_requests r SET state = 1
     WHERE r.emitent_id_web = zelk.web_key(p_emitent_id_web) AND r.state = 0
    RETURNING r.*)
  SELECT '<ChHolderReq RequestID="' || s.request_id
         || '" ClientID="' || zelk.client_num(s.client_id_web)
         || '" CardNumber="' || zelk.xa(s.card_number) || '" NewName="' || zelk.xa(s.new_name)
         || '" DateCreate="' || zelk.xd(s.date_create) || '"/>'
    FROM sent s
   ORDER BY s.request_id;
END $$;

CREATE FUNCTION zelk_utils.get_confirm_pos_prices(p_emitent_id_web numeric)
RETURNS TABLE (requestdata text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_utils.get_confirm_pos_prices',
    jsonb_build_object('p_emitent_id_web', p_emitent_id_web));
  IF f.hit THEN RETURN; END IF;
  RETURN QUERY
  WITH sent AS (
    UPDATE zelk.pos_prices p SET confirm_sent_at = localtimestamp
      FROM zelk.owner_of(p_emitent_id_web) o
     WHERE p.emitent_num = o.emitent_num AND p.filial_num = o.filial_num
       AND p.confirm_sent_at IS NULL
    RETURNING p.*)
  SELECT '<POSPrice POS_Number="' || s.pos_id || '" TrmNumber="' || s.trm_num || '" ServiceID="'
         || s.service_id || '" PosPriceStartDate="' || zelk.xa(s.price_start_date) || '"/>'
    FROM sent s
   ORDER BY s.pos_id, s.trm_num, s.service_id, s.price_start_date;
END $$;

-- The lists for centres that take urgent requests over HTTP: every request not yet confirmed (the
-- centre's answer confirms them through zelk_exp_utils).
CREATE FUNCTION zelk_utils.get_lost_card_request_http(p_emitent_id_web numeric)
RETURNS TABLE (request_id numeric, client_id numeric, client_type numeric, card_number text,
               lost_comment text, date_create timestamp)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_utils.get_lost_card_request_http',
    jsonb_build_object('p_emitent_id_web', p_emitent_id_web));
  IF f.hit THEN RETURN; END IF;
  RETURN QUERY
  SELECT r.request_id::numeric, c.zelk_id::numeric, c.client_type::numeric, r.card_number,
         r.lost_comment, r.date_create
    FROM zelk.lost_card_requests r JOIN zelk.clients c ON c.client_id_web = r.client_id_web
   WHERE r.emitent_id_web = zelk.web_key(p_emitent_id_web) AND r.state < 2
   ORDER BY r.request_id;
END $$;

CREATE FUNCTION zelk_utils.get_ch_holder_request_http(p_emitent_id_web numeric)
RETURNS TABLE (request_id numeric, client_id numeric, client_type numeric, card_number text,
               new_name text, date_create timestamp)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_utils.get_ch_holder_request_http',
    jsonb_build_object('p_emitent_id_web', p_emitent_id_web));
  IF f.hit THEN RETURN; END IF;
  RETURN QUERY
  SELECT r.request_id::numeric, c.zelk_id::numeric, c.client_type::numeric, r.card_number,
         r.new_name, r.date_create
    FROM zelk.change_holder_requests r JOIN zelk.clients c ON c.client_id_web = r.client_id_web
   WHERE r.emitent_id_web = zelk.web_key(p_emitent_id_web) AND r.state < 2
   ORDER BY r.request_id;
END $$;

CREATE PROCEDURE zelk_utils.get_emitent_email(p_emitent_num numeric, p_emitent_filial numeric,
                                              OUT p_mail text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_utils.get_emitent_email',
    jsonb_build_object('p_emitent_num', p_emitent_num, 'p_emitent_filial', p_emitent_filial));
  IF f.hit THEN RETURN; END IF;
  SELECT e.emit_email INTO p_mail FROM zelk.emitents e
   WHERE e.emitent_num_owner = zelk.num_key(p_emitent_num)
     AND e.filial_num_owner = zelk.num_key(p_emitent_filial);
END $$;

----------------------------------------------------------------------------------------------------
-- zelk_exp_utils: what the import service writes, and the confirmations of urgent requests
----------------------------------------------------------------------------------------------------

-- The web identifier of the package's emitent and filial (registered when new).
CREATE PROCEDURE zelk_exp_utils.ins_emitent_owner_data(pemitent numeric, pfilial numeric,
                                                       OUT p_zelk_emitent_id numeric,
                                                       INOUT p_error_txt text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.ins_emitent_owner_data',
    jsonb_build_object('pemitent', pemitent, 'pfilial', pfilial, 'p_error_txt', p_error_txt));
  IF f.hit THEN p_error_txt := f.error_txt; RETURN; END IF;
  p_error_txt := NULL;
  IF pemitent IS NULL OR pfilial IS NULL THEN
    p_error_txt := 'Emitent and filial numbers are required';
    RETURN;
  END IF;
  INSERT INTO zelk.emitents AS e (emitent_num_owner, filial_num_owner, name)
  VALUES (pemitent, pfilial, 'Emitent ' || pemitent || '/' || pfilial)
  ON CONFLICT (emitent_num_owner, filial_num_owner) DO UPDATE SET name = e.name
  RETURNING e.emitent_id_web INTO p_zelk_emitent_id;
END $$;

CREATE PROCEDURE zelk_exp_utils.clientlist_confirm_update(p_emitent_id_web numeric,
                                                          p_zelk_id numeric, p_zelk_type numeric,
                                                          p_zelk_state numeric,
                                                          INOUT p_error_txt text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.clientlist_confirm_update',
    jsonb_build_object('p_emitent_id_web', p_emitent_id_web, 'p_zelk_id', p_zelk_id,
                       'p_zelk_type', p_zelk_type, 'p_zelk_state', p_zelk_state,
                       'p_error_txt', p_error_txt));
  IF f.hit THEN p_error_txt := f.error_txt; RETURN; END IF;
  IF p_emitent_id_web IS NULL OR p_zelk_id IS NULL OR p_zelk_type IS NULL THEN
    p_error_txt := 'Required value missing: P_EMITENT_ID_WEB, P_ZELK_ID, P_ZELK_TYPE';
    RETURN;
  END IF;
  p_error_txt := NULL;
  INSERT INTO zelk.clients AS c (emitent_id_web, zelk_id, client_type, zelk_state)
  VALUES (p_emitent_id_web, p_zelk_id, p_zelk_type, p_zelk_state)
  ON CONFLICT (emitent_id_web, zelk_id, client_type)
  DO UPDATE SET zelk_state = excluded.zelk_state, updated_at = localtimestamp;
END $$;

CREATE PROCEDURE zelk_exp_utils.clientlist_update(
  p_emitent_id_web numeric, p_zelk_id numeric, p_zelk_type numeric, p_zelk_name text,
  p_zelk_email text, p_zelk_phone text, p_zelk_inbl numeric, p_sl_al_debtor_sign numeric,
  p_sl_in_debtor_sign numeric, p_ml_al_debtor_sign numeric, p_ml_in_debtor_sign numeric,
  p_graph_num_card numeric, p_generate_login numeric, p_card_or_email numeric,
  p_name_for_report text, p_password_num_crd numeric, OUT p_zelk_outres numeric,
  OUT p_error_txt text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.clientlist_update',
    jsonb_build_object('p_emitent_id_web', p_emitent_id_web, 'p_zelk_id', p_zelk_id,
                       'p_zelk_type', p_zelk_type, 'p_zelk_name', p_zelk_name,
                       'p_zelk_email', p_zelk_email, 'p_zelk_phone', p_zelk_phone,
                       'p_zelk_inbl', p_zelk_inbl, 'p_sl_al_debtor_sign', p_sl_al_debtor_sign,
                       'p_sl_in_debtor_sign', p_sl_in_debtor_sign,
                       'p_ml_al_debtor_sign', p_ml_al_debtor_sign,
                       'p_ml_in_debtor_sign', p_ml_in_debtor_sign,
                       'p_graph_num_card', p_graph_num_card, 'p_generate_login', p_generate_login,
                       'p_card_or_email', p_card_or_email, 'p_name_for_report', p_name_for_report,
                       'p_password_num_crd', p_password_num_crd));
  IF f.hit THEN p_zelk_outres := f.outres; p_error_txt := f.error_txt; RETURN; END IF;
  IF NOT EXISTS (SELECT FROM zelk.emitents WHERE emitent_id_web = zelk.web_key(p_emitent_id_web)) THEN
    p_zelk_outres := 1;
    p_error_txt := 'Unknown emitent ' || coalesce(p_emitent_id_web::text, 'NULL');
    RETURN;
  END IF;
  INSERT INTO zelk.clients AS c (emitent_id_web, zelk_id, client_type, name, email, phone, inbl,
                                 sl_al_debtor_sign, sl_in_debtor_sign, ml_al_debtor_sign,
                                 ml_in_debtor_sign, graph_num_card, generate_login, card_or_email,
                                 name_for_report, password_num_crd)
  VALUES (p_emitent_id_web, p_zelk_id, p_zelk_type, p_zelk_name, p_zelk_email, p_zelk_phone,
          p_zelk_inbl, p_sl_al_debtor_sign, p_sl_in_debtor_sign, p_ml_al_debtor_sign,
          p_ml_in_debtor_sign, p_graph_num_card, p_generate_login, p_card_or_email,
          p_name_for_report, p_password_num_crd)
  ON CONFLICT (emitent_id_web, zelk_id, client_type) DO UPDATE
     SET name = excluded.name, email = excluded.email, phone = excluded.phone,
         inbl = excluded.inbl, sl_al_debtor_sign = excluded.sl_al_debtor_sign,
         sl_in_debtor_sign = excluded.sl_in_debtor_sign,
         ml_al_debtor_sign = excluded.ml_al_debtor_sign,
         ml_in_debtor_sign = excluded.ml_in_debtor_sign, graph_num_card = excluded.graph_num_card,
         generate_login = excluded.generate_login, card_or_email = excluded.card_or_email,
         name_for_report = excluded.name_for_report,
         password_num_crd = excluded.password_num_crd, updated_at = localtimestamp;
  p_zelk_outres := 0;
  p_error_txt := NULL;
END $$;

CREATE PROCEDURE zelk_exp_utils.infoclientdata_service(
  p_emitent_id_web numeric, p_zelk_id numeric, p_zelk_name text, p_zelk_unit text,
  p_zelk_active numeric, p_zelk_is_currency numeric, OUT p_zelk_outres numeric,
  INOUT p_error_txt text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.infoclientdata_service',
    jsonb_build_object('p_emitent_id_web', p_emitent_id_web, 'p_zelk_id', p_zelk_id,
                       'p_zelk_name', p_zelk_name, 'p_zelk_unit', p_zelk_unit,
                       'p_zelk_active', p_zelk_active, 'p_zelk_is_currency', p_zelk_is_currency,
                       'p_error_txt', p_error_txt));
  IF f.hit THEN p_zelk_outres := f.outres; p_error_txt := f.error_txt; RETURN; END IF;
  IF p_emitent_id_web IS NULL OR p_zelk_id IS NULL THEN
    p_zelk_outres := 1;
    p_error_txt := 'Required value missing: P_EMITENT_ID_WEB, P_ZELK_ID';
    RETURN;
  END IF;
  INSERT INTO zelk.services (emitent_id_web, service_id, name, unit, active, is_currency)
  VALUES (p_emitent_id_web, p_zelk_id, p_zelk_name, p_zelk_unit, p_zelk_active,
          p_zelk_is_currency)
  ON CONFLICT (emitent_id_web, service_id) DO UPDATE
     SET name = excluded.name, unit = excluded.unit, active = excluded.active,
         is_currency = excluded.is_currency;
  p_zelk_outres := 0;
  p_error_txt := NULL;
END $$;

CREATE PROCEDURE zelk_exp_utils.infoclientdata_emitent(
  p_zelk_emitent_id_owner numeric, p_zelk_filial_owner numeric, p_zelk_emitent_id numeric,
  p_zelk_filial_num numeric, p_zelk_name text, p_zelk_isactive numeric,
  OUT p_zelk_outres numeric, INOUT p_error_txt text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.infoclientdata_emitent',
    jsonb_build_object('p_zelk_emitent_id_owner', p_zelk_emitent_id_owner,
                       'p_zelk_filial_owner', p_zelk_filial_owner,
                       'p_zelk_emitent_id', p_zelk_emitent_id,
                       'p_zelk_filial_num', p_zelk_filial_num, 'p_zelk_name', p_zelk_name,
                       'p_zelk_isactive', p_zelk_isactive, 'p_error_txt', p_error_txt));
  IF f.hit THEN p_zelk_outres := f.outres; p_error_txt := f.error_txt; RETURN; END IF;
  IF p_zelk_emitent_id_owner IS NULL OR p_zelk_filial_owner IS NULL OR p_zelk_emitent_id IS NULL OR p_zelk_filial_num IS NULL THEN
    p_zelk_outres := 1;
    p_error_txt := 'Required value missing: P_ZELK_EMITENT_ID_OWNER, P_ZELK_FILIAL_OWNER, P_ZELK_EMITENT_ID, P_ZELK_FILIAL_NUM';
    RETURN;
  END IF;
  INSERT INTO zelk.ref_emitents (owner_emitent_num, owner_filial_num, emitent_num, filial_num, name,
                                 is_active)
  VALUES (p_zelk_emitent_id_owner, p_zelk_filial_owner, p_zelk_emitent_id, p_zelk_filial_num,
          p_zelk_name, p_zelk_isactive)
  ON CONFLICT (owner_emitent_num, owner_filial_num, emitent_num, filial_num) DO UPDATE
     SET name = excluded.name, is_active = excluded.is_active;
  p_zelk_outres := 0;
  p_error_txt := NULL;
END $$;

CREATE PROCEDURE zelk_exp_utils.infoclientdata_pos(
  p_zelk_emitent_id_owner numeric, p_zelk_emitent_id numeric, p_zelk_filial_owner numeric,
  p_zelk_filial_num numeric, p_zelk_pos_number numeric, p_zelk_name text, p_zelk_address text,
  OUT p_zelk_outres numeric, INOUT p_error_txt text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.infoclientdata_pos',
    jsonb_build_object('p_zelk_emitent_id_owner', p_zelk_emitent_id_owner,
                       'p_zelk_emitent_id', p_zelk_emitent_id,
                       'p_zelk_filial_owner', p_zelk_filial_owner,
                       'p_zelk_filial_num', p_zelk_filial_num,
                       'p_zelk_pos_number', p_zelk_pos_number, 'p_zelk_name', p_zelk_name,
                       'p_zelk_address', p_zelk_address, 'p_error_txt', p_error_txt));
  IF f.hit THEN p_zelk_outres := f.outres; p_error_txt := f.error_txt; RETURN; END IF;
  IF p_zelk_emitent_id_owner IS NULL OR p_zelk_filial_owner IS NULL OR p_zelk_emitent_id IS NULL OR p_zelk_filial_num IS NULL OR p_zelk_pos_number IS NULL THEN
    p_zelk_outres := 1;
    p_error_txt := 'Required value missing: P_ZELK_EMITENT_ID_OWNER, P_ZELK_FILIAL_OWNER, P_ZELK_EMITENT_ID, P_ZELK_FILIAL_NUM, P_ZELK_POS_NUMBER';
    RETURN;
  END IF;
  INSERT INTO zelk.pos (owner_emitent_num, owner_filial_num, emitent_num, filial_num, pos_number,
                        name, address)
  VALUES (p_zelk_emitent_id_owner, p_zelk_filial_owner, p_zelk_emitent_id, p_zelk_filial_num,
          p_zelk_pos_number, p_zelk_name, p_zelk_address)
  ON CONFLICT (owner_emitent_num, owner_filial_num, emitent_num, filial_num, pos_number) DO UPDATE
     SET name = excluded.name, address = excluded.address;
  p_zelk_outres := 0;
  p_error_txt := NULL;
END $$;

CREATE PROCEDURE zelk_exp_utils.make_pos_in_web(p_zelk_emitent_id_owner numeric,
                                                p_zelk_filial_owner numeric,
                                                OUT p_error_txt text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.make_pos_in_web',
    jsonb_build_object('p_zelk_emitent_id_owner', p_zelk_emitent_id_owner,
                       'p_zelk_filial_owner', p_zelk_filial_owner));
  IF f.hit THEN p_error_txt := f.error_txt; RETURN; END IF;
  UPDATE zelk.pos SET visible_in_web = 1
   WHERE owner_emitent_num = zelk.num_key(p_zelk_emitent_id_owner)
     AND owner_filial_num = zelk.num_key(p_zelk_filial_owner);
  p_error_txt := NULL;
END $$;

CREATE PROCEDURE zelk_exp_utils.infoclientdata_pos_prices(
  p_zelk_emitent_id numeric, p_zelk_filial_num numeric, p_zelk_pos_id numeric,
  p_zelk_trm_num numeric, p_zelk_service_id numeric, p_zelk_price numeric,
  p_zelk_price_start_date text, p_zelk_status numeric, OUT p_zelk_outres numeric,
  INOUT p_error_txt text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.infoclientdata_pos_prices',
    jsonb_build_object('p_zelk_emitent_id', p_zelk_emitent_id,
                       'p_zelk_filial_num', p_zelk_filial_num, 'p_zelk_pos_id', p_zelk_pos_id,
                       'p_zelk_trm_num', p_zelk_trm_num, 'p_zelk_service_id', p_zelk_service_id,
                       'p_zelk_price', p_zelk_price,
                       'p_zelk_price_start_date', p_zelk_price_start_date,
                       'p_zelk_status', p_zelk_status, 'p_error_txt', p_error_txt));
  IF f.hit THEN p_zelk_outres := f.outres; p_error_txt := f.error_txt; RETURN; END IF;
  IF p_zelk_emitent_id IS NULL OR p_zelk_filial_num IS NULL OR p_zelk_pos_id IS NULL OR p_zelk_trm_num IS NULL OR p_zelk_service_id IS NULL THEN
    p_zelk_outres := 1;
    p_error_txt := 'Required value missing: P_ZELK_EMITENT_ID, P_ZELK_FILIAL_NUM, P_ZELK_POS_ID, P_ZELK_TRM_NUM, P_ZELK_SERVICE_ID';
    RETURN;
  END IF;
  INSERT INTO zelk.pos_prices (emitent_num, filial_num, pos_id, trm_num, service_id, price,
                               price_start_date, status)
  VALUES (p_zelk_emitent_id, p_zelk_filial_num, p_zelk_pos_id, p_zelk_trm_num, p_zelk_service_id,
          p_zelk_price, coalesce(p_zelk_price_start_date, ''), p_zelk_status)
  ON CONFLICT (emitent_num, filial_num, pos_id, trm_num, service_id, price_start_date) DO UPDATE
     SET price = excluded.price, status = excluded.status, received_at = localtimestamp,
         confirm_sent_at = NULL;
  p_zelk_outres := 0;
  p_error_txt := NULL;
END $$;

CREATE PROCEDURE zelk_exp_utils.set_ad_params(p_emitent_id_web numeric,
                                              p_has_active_discount numeric,
                                              p_ad_calc_month_count numeric,
                                              OUT p_zelk_outres numeric)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.set_ad_params',
    jsonb_build_object('p_emitent_id_web', p_emitent_id_web,
                       'p_has_active_discount', p_has_active_discount,
                       'p_ad_calc_month_count', p_ad_calc_month_count));
  IF f.hit THEN p_zelk_outres := f.outres; RETURN; END IF;
  UPDATE zelk.emitents
     SET has_active_discount = p_has_active_discount, ad_calc_month_count = p_ad_calc_month_count
   WHERE emitent_id_web = zelk.web_key(p_emitent_id_web);
  p_zelk_outres := CASE WHEN FOUND THEN 0 ELSE 1 END;
END $$;

CREATE PROCEDURE zelk_exp_utils.set_rfid_params(p_emitent_id_web numeric, p_has_rfid numeric,
                                                OUT p_zelk_outres numeric)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.set_rfid_params',
    jsonb_build_object('p_emitent_id_web', p_emitent_id_web, 'p_has_rfid', p_has_rfid));
  IF f.hit THEN p_zelk_outres := f.outres; RETURN; END IF;
  UPDATE zelk.emitents SET has_rfid = p_has_rfid
   WHERE emitent_id_web = zelk.web_key(p_emitent_id_web);
  p_zelk_outres := CASE WHEN FOUND THEN 0 ELSE 1 END;
END $$;

CREATE PROCEDURE zelk_exp_utils.clientdata_update(
  p_zelk_emitent_id numeric, p_zelk_client_id numeric, p_zelk_client_type numeric,
  p_zelk_filial_num numeric, p_zelk_client_name text, p_zelk_client_mail text,
  p_zelk_client_phone text, p_zelk_client_inbl numeric, p_sl_al_debtor_sign numeric,
  p_sl_in_debtor_sign numeric, p_ml_al_debtor_sign numeric, p_ml_in_debtor_sign numeric,
  p_name_for_report text, OUT p_client_id_web numeric, OUT p_zelk_outres numeric,
  INOUT p_error_txt text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
  web_id bigint;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.clientdata_update',
    jsonb_build_object('p_zelk_emitent_id', p_zelk_emitent_id,
                       'p_zelk_client_id', p_zelk_client_id,
                       'p_zelk_client_type', p_zelk_client_type,
                       'p_zelk_filial_num', p_zelk_filial_num,
                       'p_zelk_client_name', p_zelk_client_name,
                       'p_zelk_client_mail', p_zelk_client_mail,
                       'p_zelk_client_phone', p_zelk_client_phone,
                       'p_zelk_client_inbl', p_zelk_client_inbl,
                       'p_sl_al_debtor_sign', p_sl_al_debtor_sign,
                       'p_sl_in_debtor_sign', p_sl_in_debtor_sign,
                       'p_ml_al_debtor_sign', p_ml_al_debtor_sign,
                       'p_ml_in_debtor_sign', p_ml_in_debtor_sign,
                       'p_name_for_report', p_name_for_report, 'p_error_txt', p_error_txt));
  IF f.hit THEN p_zelk_outres := f.outres; p_error_txt := f.error_txt; RETURN; END IF;
  SELECT e.emitent_id_web INTO web_id FROM zelk.emitents e
   WHERE e.emitent_num_owner = zelk.num_key(p_zelk_emitent_id)
     AND e.filial_num_owner = zelk.num_key(p_zelk_filial_num);
  IF web_id IS NULL THEN
    p_zelk_outres := 1;
    p_error_txt := 'Unknown emitent ' || coalesce(p_zelk_emitent_id::text, 'NULL') || ' filial '
                   || coalesce(p_zelk_filial_num::text, 'NULL');
    RETURN;
  END IF;
  INSERT INTO zelk.clients AS c (emitent_id_web, zelk_id, client_type, filial_num, name, email,
                                 phone, inbl, sl_al_debtor_sign, sl_in_debtor_sign,
                                 ml_al_debtor_sign, ml_in_debtor_sign, name_for_report)
  VALUES (web_id, p_zelk_client_id, p_zelk_client_type, p_zelk_filial_num, p_zelk_client_name,
          p_zelk_client_mail, p_zelk_client_phone, p_zelk_client_inbl, p_sl_al_debtor_sign,
          p_sl_in_debtor_sign, p_ml_al_debtor_sign, p_ml_in_debtor_sign, p_name_for_report)
  ON CONFLICT (emitent_id_web, zelk_id, client_type) DO UPDATE
     SET filial_num = excluded.filial_num, name = excluded.name, email = excluded.email,
         phone = excluded.phone, inbl = excluded.inbl,
         sl_al_debtor_sign = excluded.sl_al_debtor_sign,
         sl_in_debtor_sign = excluded.sl_in_debtor_sign,
         ml_al_debtor_sign = excluded.ml_al_debtor_sign,
         ml_in_debtor_sign = excluded.ml_in_debtor_sign,
         name_for_report = excluded.name_for_report, updated_at = localtimestamp
  RETURNING c.client_id_web INTO p_client_id_web;
  p_zelk_outres := 0;
  p_error_txt := NULL;
END $$;

CREATE PROCEDURE zelk_exp_utils.infoclientdata_holder(p_client_web_id numeric,
                                                      p_zelk_holder_name text,
                                                      OUT p_zelk_outres numeric,
                                                      INOUT p_error_txt text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.infoclientdata_holder',
    jsonb_build_object('p_client_web_id', p_client_web_id,
                       'p_zelk_holder_name', p_zelk_holder_name, 'p_error_txt', p_error_txt));
  IF f.hit THEN p_zelk_outres := f.outres; p_error_txt := f.error_txt; RETURN; END IF;
  IF p_client_web_id IS NULL THEN
    p_zelk_outres := 1;
    p_error_txt := 'Required value missing: P_CLIENT_WEB_ID';
    RETURN;
  END IF;
  INSERT INTO zelk.holders (client_id_web, holder_name)
  VALUES (p_client_web_id, coalesce(p_zelk_holder_name, ''))
  ON CONFLICT DO NOTHING;
  p_zelk_outres := 0;
  p_error_txt := NULL;
END $$;

CREATE PROCEDURE zelk_exp_utils.infoclientdata_account(
  p_emitent_web_id numeric, p_client_web_id numeric, p_zelk_service_petrol_id numeric,
  p_zelk_balance numeric, p_zelk_dl_inf_barrier numeric, p_zelk_dl_alrm_barrier numeric,
  p_zelk_ml_inf_barrier numeric, p_zelk_ml_alrm_barrier numeric, p_zelk_time_credit numeric,
  OUT p_zelk_outres numeric, INOUT p_error_txt text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.infoclientdata_account',
    jsonb_build_object('p_emitent_web_id', p_emitent_web_id, 'p_client_web_id', p_client_web_id,
                       'p_zelk_service_petrol_id', p_zelk_service_petrol_id,
                       'p_zelk_balance', p_zelk_balance,
                       'p_zelk_dl_inf_barrier', p_zelk_dl_inf_barrier,
                       'p_zelk_dl_alrm_barrier', p_zelk_dl_alrm_barrier,
                       'p_zelk_ml_inf_barrier', p_zelk_ml_inf_barrier,
                       'p_zelk_ml_alrm_barrier', p_zelk_ml_alrm_barrier,
                       'p_zelk_time_credit', p_zelk_time_credit, 'p_error_txt', p_error_txt));
  IF f.hit THEN p_zelk_outres := f.outres; p_error_txt := f.error_txt; RETURN; END IF;
  IF p_client_web_id IS NULL OR p_zelk_service_petrol_id IS NULL THEN
    p_zelk_outres := 1;
    p_error_txt := 'Required value missing: P_CLIENT_WEB_ID, P_ZELK_SERVICE_PETROL_ID';
    RETURN;
  END IF;
  INSERT INTO zelk.accounts (emitent_id_web, client_id_web, service_id, balance, dl_inf_barrier,
                             dl_alrm_barrier, ml_inf_barrier, ml_alrm_barrier, time_credit)
  VALUES (p_emitent_web_id, p_client_web_id, p_zelk_service_petrol_id, p_zelk_balance,
          p_zelk_dl_inf_barrier, p_zelk_dl_alrm_barrier, p_zelk_ml_inf_barrier,
          p_zelk_ml_alrm_barrier, p_zelk_time_credit)
  ON CONFLICT (client_id_web, service_id) DO UPDATE
     SET emitent_id_web = excluded.emitent_id_web, balance = excluded.balance,
         dl_inf_barrier = excluded.dl_inf_barrier, dl_alrm_barrier = excluded.dl_alrm_barrier,
         ml_inf_barrier = excluded.ml_inf_barrier, ml_alrm_barrier = excluded.ml_alrm_barrier,
         time_credit = excluded.time_credit;
  p_zelk_outres := 0;
  p_error_txt := NULL;
END $$;

-- p_data_type: 1 the client's cards, 2 their purses, 3 their Mifare cards, 4 the client's accounts.
CREATE PROCEDURE zelk_exp_utils.clear_date_on_client(p_client_web_id numeric,
                                                     p_data_type numeric)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.clear_date_on_client',
    jsonb_build_object('p_client_web_id', p_client_web_id, 'p_data_type', p_data_type));
  IF f.hit THEN RETURN; END IF;
  CASE p_data_type
    WHEN 1 THEN
      -- A card takes its purses and Mifare cards with it, as a foreign key with cascade would:
      -- the clears of those come after this one and find them through the client's cards.
      DELETE FROM zelk.purses p
       WHERE p.card_num IN (SELECT card_num FROM zelk.cards WHERE client_id_web = zelk.web_key(p_client_web_id));
      DELETE FROM zelk.mifare_cards m
       WHERE m.card_num IN (SELECT card_num FROM zelk.cards WHERE client_id_web = zelk.web_key(p_client_web_id));
      DELETE FROM zelk.cards WHERE client_id_web = zelk.web_key(p_client_web_id);
    WHEN 2 THEN
      DELETE FROM zelk.purses p
       WHERE p.card_num IN (SELECT card_num FROM zelk.cards WHERE client_id_web = zelk.web_key(p_client_web_id));
    WHEN 3 THEN
      DELETE FROM zelk.mifare_cards m
       WHERE m.card_num IN (SELECT card_num FROM zelk.cards WHERE client_id_web = zelk.web_key(p_client_web_id));
    WHEN 4 THEN
      DELETE FROM zelk.accounts WHERE client_id_web = zelk.web_key(p_client_web_id);
    ELSE
      NULL;
  END CASE;
END $$;

CREATE PROCEDURE zelk_exp_utils.set_ad_client_params(p_client_web_id numeric, p_birth timestamp,
                                                     p_sex text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.set_ad_client_params',
    jsonb_build_object('p_client_web_id', p_client_web_id, 'p_birth', p_birth, 'p_sex', p_sex));
  IF f.hit THEN RETURN; END IF;
  UPDATE zelk.clients SET birth = p_birth, sex = p_sex
   WHERE client_id_web = zelk.web_key(p_client_web_id);
END $$;

CREATE PROCEDURE zelk_exp_utils.set_dr_request_result(
  p_dr_request_id numeric, p_request_state_id numeric, p_cancel_cause_id numeric,
  p_date_begin timestamp, p_date_end timestamp, p_dr_group_id numeric, p_dr_id_in_group numeric,
  p_price numeric, p_date_of_answer timestamp)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.set_dr_request_result',
    jsonb_build_object('p_dr_request_id', p_dr_request_id,
                       'p_request_state_id', p_request_state_id,
                       'p_cancel_cause_id', p_cancel_cause_id, 'p_date_begin', p_date_begin,
                       'p_date_end', p_date_end, 'p_dr_group_id', p_dr_group_id,
                       'p_dr_id_in_group', p_dr_id_in_group, 'p_price', p_price,
                       'p_date_of_answer', p_date_of_answer));
  IF f.hit THEN RETURN; END IF;
  UPDATE zelk.dr_requests
     SET request_state_id = p_request_state_id, cancel_cause_id = p_cancel_cause_id,
         date_begin = p_date_begin, date_end = p_date_end, group_id = p_dr_group_id,
         id_in_group = p_dr_id_in_group, price = p_price, date_of_answer = p_date_of_answer,
         answered_at = localtimestamp, answer_confirm_sent_at = NULL
   WHERE dr_request_id = zelk.web_key(p_dr_request_id);
END $$;

CREATE PROCEDURE zelk_exp_utils.set_confirm_dr_request(p_dr_request_id numeric)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.set_confirm_dr_request',
    jsonb_build_object('p_dr_request_id', p_dr_request_id));
  IF f.hit THEN RETURN; END IF;
  UPDATE zelk.dr_requests SET state = 2, confirmed_at = localtimestamp
   WHERE dr_request_id = zelk.web_key(p_dr_request_id);
END $$;

CREATE PROCEDURE zelk_exp_utils.set_dd_request_result(
  p_dd_request_id numeric, p_request_state_id numeric, p_cancel_cause_id numeric,
  p_date_begin timestamp, p_date_end timestamp, p_dd_group_id numeric, p_dd_id_in_group numeric,
  p_price numeric, p_date_of_answer timestamp)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.set_dd_request_result',
    jsonb_build_object('p_dd_request_id', p_dd_request_id,
                       'p_request_state_id', p_request_state_id,
                       'p_cancel_cause_id', p_cancel_cause_id, 'p_date_begin', p_date_begin,
                       'p_date_end', p_date_end, 'p_dd_group_id', p_dd_group_id,
                       'p_dd_id_in_group', p_dd_id_in_group, 'p_price', p_price,
                       'p_date_of_answer', p_date_of_answer));
  IF f.hit THEN RETURN; END IF;
  UPDATE zelk.dd_requests
     SET request_state_id = p_request_state_id, cancel_cause_id = p_cancel_cause_id,
         date_begin = p_date_begin, date_end = p_date_end, group_id = p_dd_group_id,
         id_in_group = p_dd_id_in_group, price = p_price, date_of_answer = p_date_of_answer,
         answered_at = localtimestamp, answer_confirm_sent_at = NULL
   WHERE dd_request_id = zelk.web_key(p_dd_request_id);
END $$;

CREATE PROCEDURE zelk_exp_utils.set_confirm_dd_request(p_dd_request_id numeric)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.set_confirm_dd_request',
    jsonb_build_object('p_dd_request_id', p_dd_request_id));
  IF f.hit THEN RETURN; END IF;
  UPDATE zelk.dd_requests SET state = 2, confirmed_at = localtimestamp
   WHERE dd_request_id = zelk.web_key(p_dd_request_id);
END $$;

CREATE PROCEDURE zelk_exp_utils.infoclientdata_card(
  p_client_web_id numeric, p_zelk_card_num text, p_zelk_card_state numeric,
  p_zelk_card_holder text, p_zelk_bonus_exists numeric, p_zelk_bonus_size numeric,
  p_zelk_bonus_quota numeric, p_zelk_lnr_types_id numeric, p_zelk_current_bonus numeric,
  p_zelk_max_bonus numeric, p_zelk_old_bonus numeric, p_zelk_discont_percent numeric,
  p_zelk_expiry_date timestamp, p_max_consumption numeric, p_petroltank numeric,
  p_ad_bonus numeric, p_ad_begin_of_period timestamp)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.infoclientdata_card',
    jsonb_build_object('p_client_web_id', p_client_web_id, 'p_zelk_card_num', p_zelk_card_num,
                       'p_zelk_card_state', p_zelk_card_state,
                       'p_zelk_card_holder', p_zelk_card_holder,
                       'p_zelk_bonus_exists', p_zelk_bonus_exists,
                       'p_zelk_bonus_size', p_zelk_bonus_size,
                       'p_zelk_bonus_quota', p_zelk_bonus_quota,
                       'p_zelk_lnr_types_id', p_zelk_lnr_types_id,
                       'p_zelk_current_bonus', p_zelk_current_bonus,
                       'p_zelk_max_bonus', p_zelk_max_bonus, 'p_zelk_old_bonus', p_zelk_old_bonus,
                       'p_zelk_discont_percent', p_zelk_discont_percent,
                       'p_zelk_expiry_date', p_zelk_expiry_date,
                       'p_max_consumption', p_max_consumption, 'p_petroltank', p_petroltank,
                       'p_ad_bonus', p_ad_bonus, 'p_ad_begin_of_period', p_ad_begin_of_period));
  IF f.hit THEN RETURN; END IF;
  IF p_client_web_id IS NULL THEN
    RAISE EXCEPTION USING ERRCODE = 'not_null_violation',
      MESSAGE = 'infoclientdata_card: P_CLIENT_WEB_ID is required';
  END IF;
  INSERT INTO zelk.cards AS c (client_id_web, card_num, card_state, card_holder, bonus_exists,
                               bonus_size, bonus_quota, lnr_types_id, current_bonus, max_bonus,
                               old_bonus, discont_percent, expiry_date, max_consumption,
                               petroltank, ad_bonus, ad_begin_of_period)
  VALUES (p_client_web_id, coalesce(p_zelk_card_num, ''), p_zelk_card_state, p_zelk_card_holder,
          p_zelk_bonus_exists, p_zelk_bonus_size, p_zelk_bonus_quota, p_zelk_lnr_types_id,
          p_zelk_current_bonus, p_zelk_max_bonus, p_zelk_old_bonus, p_zelk_discont_percent,
          p_zelk_expiry_date, p_max_consumption, p_petroltank, p_ad_bonus, p_ad_begin_of_period)
  ON CONFLICT (client_id_web, card_num) DO UPDATE
     SET card_state = excluded.card_state, card_holder = excluded.card_holder,
         bonus_exists = excluded.bonus_exists, bonus_size = excluded.bonus_size,
         bonus_quota = excluded.bonus_quota, lnr_types_id = excluded.lnr_types_id,
         current_bonus = excluded.current_bonus, max_bonus = excluded.max_bonus,
         old_bonus = excluded.old_bonus, discont_percent = excluded.discont_percent,
         expiry_date = excluded.expiry_date, max_consumption = excluded.max_consumption,
         petroltank = excluded.petroltank, ad_bonus = excluded.ad_bonus,
         ad_begin_of_period = excluded.ad_begin_of_period;
END $$;

CREATE PROCEDURE zelk_exp_utils.infoclientdata_purse(
  p_emitent_web_id numeric, p_zelk_card_num text, p_zelk_service_petrol_id numeric,
  p_zelk_balance numeric, p_zelk_balance_quota numeric, p_zelk_quota numeric,
  p_zelk_quota_type numeric, p_zelk_quota_kind numeric, p_zelk_schema_number numeric)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.infoclientdata_purse',
    jsonb_build_object('p_emitent_web_id', p_emitent_web_id, 'p_zelk_card_num', p_zelk_card_num,
                       'p_zelk_service_petrol_id', p_zelk_service_petrol_id,
                       'p_zelk_balance', p_zelk_balance,
                       'p_zelk_balance_quota', p_zelk_balance_quota, 'p_zelk_quota', p_zelk_quota,
                       'p_zelk_quota_type', p_zelk_quota_type,
                       'p_zelk_quota_kind', p_zelk_quota_kind,
                       'p_zelk_schema_number', p_zelk_schema_number));
  IF f.hit THEN RETURN; END IF;
  IF p_zelk_service_petrol_id IS NULL THEN
    RAISE EXCEPTION USING ERRCODE = 'not_null_violation',
      MESSAGE = 'infoclientdata_purse: P_ZELK_SERVICE_PETROL_ID is required';
  END IF;
  INSERT INTO zelk.purses (emitent_id_web, card_num, service_id, balance, balance_quota, quota,
                           quota_type, quota_kind, schema_number)
  VALUES (p_emitent_web_id, coalesce(p_zelk_card_num, ''), p_zelk_service_petrol_id,
          p_zelk_balance, p_zelk_balance_quota, p_zelk_quota, p_zelk_quota_type,
          p_zelk_quota_kind, p_zelk_schema_number)
  ON CONFLICT (card_num, service_id) DO UPDATE
     SET emitent_id_web = excluded.emitent_id_web, balance = excluded.balance,
         balance_quota = excluded.balance_quota, quota = excluded.quota,
         quota_type = excluded.quota_type, quota_kind = excluded.quota_kind,
         schema_number = excluded.schema_number;
END $$;

CREATE PROCEDURE zelk_exp_utils.infoclientdata_mifare(
  p_zelk_card_num text, p_mifare_card_num text, p_mifare_serial_num text, p_mifare_days text,
  p_mifare_time_from numeric, p_mifare_time_to numeric, p_petroltank numeric,
  p_vehicle_name text, p_vehicle_number text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.infoclientdata_mifare',
    jsonb_build_object('p_zelk_card_num', p_zelk_card_num, 'p_mifare_card_num', p_mifare_card_num,
                       'p_mifare_serial_num', p_mifare_serial_num,
                       'p_mifare_days', p_mifare_days, 'p_mifare_time_from', p_mifare_time_from,
                       'p_mifare_time_to', p_mifare_time_to, 'p_petroltank', p_petroltank,
                       'p_vehicle_name', p_vehicle_name, 'p_vehicle_number', p_vehicle_number));
  IF f.hit THEN RETURN; END IF;
  DELETE FROM zelk.mifare_cards
   WHERE card_num = p_zelk_card_num AND mifare_card_num = p_mifare_card_num;
  INSERT INTO zelk.mifare_cards (card_num, mifare_card_num, mifare_serial_num, mifare_days,
                                 mifare_time_from, mifare_time_to, petroltank, vehicle_name,
                                 vehicle_number)
  VALUES (coalesce(p_zelk_card_num, ''), coalesce(p_mifare_card_num, ''), p_mifare_serial_num,
          p_mifare_days, p_mifare_time_from, p_mifare_time_to, p_petroltank, p_vehicle_name,
          p_vehicle_number);
END $$;

CREATE PROCEDURE zelk_exp_utils.infoclientdata_client_mifare(
  p_client_web_id numeric, p_mifare_card_num text, p_mifare_serial_num text, p_mifare_days text,
  p_mifare_time_from numeric, p_mifare_time_to numeric, p_petroltank numeric,
  p_vehicle_name text, p_vehicle_number text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.infoclientdata_client_mifare',
    jsonb_build_object('p_client_web_id', p_client_web_id, 'p_mifare_card_num', p_mifare_card_num,
                       'p_mifare_serial_num', p_mifare_serial_num,
                       'p_mifare_days', p_mifare_days, 'p_mifare_time_from', p_mifare_time_from,
                       'p_mifare_time_to', p_mifare_time_to, 'p_petroltank', p_petroltank,
                       'p_vehicle_name', p_vehicle_name, 'p_vehicle_number', p_vehicle_number));
  IF f.hit THEN RETURN; END IF;
  DELETE FROM zelk.mifare_cards
   WHERE client_id_web = zelk.web_key(p_client_web_id) AND mifare_card_num = p_mifare_card_num;
  INSERT INTO zelk.mifare_cards (client_id_web, mifare_card_num, mifare_serial_num, mifare_days,
                                 mifare_time_from, mifare_time_to, petroltank, vehicle_name,
                                 vehicle_number)
  VALUES (p_client_web_id, coalesce(p_mifare_card_num, ''), p_mifare_serial_num, p_mifare_days,
          p_mifare_time_from, p_mifare_time_to, p_petroltank, p_vehicle_name, p_vehicle_number);
END $$;

CREATE PROCEDURE zelk_exp_utils.infoclientdata_trn(
  p_emitent_web_id numeric, p_zelk_emitent_id_owner numeric, p_zelk_filial_num_owner numeric,
  p_client_web_id numeric, p_zelk_trn_guid text, p_zelk_emitent_id numeric,
  p_zelk_pos_id numeric, p_zelk_terminal_id numeric, p_zelk_card_number text,
  p_zelk_date_of timestamp, p_zelk_service_id numeric, p_zelk_currency_id numeric,
  p_zelk_amount numeric, p_zelk_cost_on_pos numeric, p_zelk_cost_client numeric,
  p_zelk_price_on_pos numeric, p_zelk_price_client numeric, p_zelk_delta_price numeric,
  p_zelk_delta_cost numeric, p_zelk_pos_delta_price numeric, p_zelk_pos_delta_cost numeric,
  p_zelk_schema_number numeric, p_zelk_trn_number numeric, p_zelk_discount_value numeric,
  p_zelk_discount_type numeric, p_zelk_trn_bonus numeric, p_zelk_current_bonus numeric,
  p_zelk_trn_rbonus numeric, p_zelk_trn_cashpay numeric, p_zelk_acc_trn_comment text,
  p_odometr numeric, p_rfid_num numeric, OUT p_zelk_outres numeric, INOUT p_error_txt text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.infoclientdata_trn',
    jsonb_build_object(
      'p_emitent_web_id', p_emitent_web_id, 'p_zelk_emitent_id_owner', p_zelk_emitent_id_owner,
      'p_zelk_filial_num_owner', p_zelk_filial_num_owner, 'p_client_web_id', p_client_web_id,
      'p_zelk_trn_guid', p_zelk_trn_guid, 'p_zelk_emitent_id', p_zelk_emitent_id,
      'p_zelk_pos_id', p_zelk_pos_id, 'p_zelk_terminal_id', p_zelk_terminal_id,
      'p_zelk_card_number', p_zelk_card_number, 'p_zelk_date_of', p_zelk_date_of,
      'p_zelk_service_id', p_zelk_service_id, 'p_zelk_currency_id', p_zelk_currency_id,
      'p_zelk_amount', p_zelk_amount, 'p_zelk_cost_on_pos', p_zelk_cost_on_pos,
      'p_zelk_cost_client', p_zelk_cost_client, 'p_zelk_price_on_pos', p_zelk_price_on_pos,
      'p_zelk_price_client', p_zelk_price_client, 'p_zelk_delta_price', p_zelk_delta_price,
      'p_zelk_delta_cost', p_zelk_delta_cost, 'p_zelk_pos_delta_price', p_zelk_pos_delta_price,
      'p_zelk_pos_delta_cost', p_zelk_pos_delta_cost,
      'p_zelk_schema_number', p_zelk_schema_number, 'p_zelk_trn_number', p_zelk_trn_number,
      'p_zelk_discount_value', p_zelk_discount_value,
      'p_zelk_discount_type', p_zelk_discount_type, 'p_zelk_trn_bonus', p_zelk_trn_bonus,
      'p_zelk_current_bonus', p_zelk_current_bonus, 'p_zelk_trn_rbonus', p_zelk_trn_rbonus,
      'p_zelk_trn_cashpay', p_zelk_trn_cashpay,
      'p_zelk_acc_trn_comment', p_zelk_acc_trn_comment, 'p_odometr', p_odometr,
      'p_rfid_num', p_rfid_num, 'p_error_txt', p_error_txt));
  IF f.hit THEN p_zelk_outres := f.outres; p_error_txt := f.error_txt; RETURN; END IF;
  IF p_zelk_trn_guid IS NULL OR p_zelk_trn_guid = '' THEN
    p_zelk_outres := 1;
    p_error_txt := 'Transaction without GUID';
    RETURN;
  END IF;
  INSERT INTO zelk.transactions AS t (
    trn_guid, emitent_id_web, owner_emitent_num, owner_filial_num, client_id_web, emitent_num,
    pos_id, terminal_id, card_number, date_of, service_id, currency_id, amount, cost_on_pos,
    cost_client, price_on_pos, price_client, delta_price, delta_cost, pos_delta_price,
    pos_delta_cost, schema_number, trn_number, discount_value, discount_type, trn_bonus,
    current_bonus, trn_rbonus, trn_cashpay, acc_trn_comment, odometr, rfid_num)
  VALUES (
    p_zelk_trn_guid, p_emitent_web_id, p_zelk_emitent_id_owner, p_zelk_filial_num_owner,
    p_client_web_id, p_zelk_emitent_id, p_zelk_pos_id, p_zelk_terminal_id, p_zelk_card_number,
    p_zelk_date_of, p_zelk_service_id, p_zelk_currency_id, p_zelk_amount, p_zelk_cost_on_pos,
    p_zelk_cost_client, p_zelk_price_on_pos, p_zelk_price_client, p_zelk_delta_price,
    p_zelk_delta_cost, p_zelk_pos_delta_price, p_zelk_pos_delta_cost, p_zelk_schema_number,
    p_zelk_trn_number, p_zelk_discount_value, p_zelk_discount_type, p_zelk_trn_bonus,
    p_zelk_current_bonus, p_zelk_trn_rbonus, p_zelk_trn_cashpay, p_zelk_acc_trn_comment,
    p_odometr, p_rfid_num)
  ON CONFLICT (trn_guid) DO UPDATE
     SET emitent_id_web = excluded.emitent_id_web, owner_emitent_num = excluded.owner_emitent_num,
         owner_filial_num = excluded.owner_filial_num, client_id_web = excluded.client_id_web,
         emitent_num = excluded.emitent_num, pos_id = excluded.pos_id,
         terminal_id = excluded.terminal_id, card_number = excluded.card_number,
         date_of = excluded.date_of, service_id = excluded.service_id,
         currency_id = excluded.currency_id, amount = excluded.amount,
         cost_on_pos = excluded.cost_on_pos, cost_client = excluded.cost_client,
         price_on_pos = excluded.price_on_pos, price_client = excluded.price_client,
         delta_price = excluded.delta_price, delta_cost = excluded.delta_cost,
         pos_delta_price = excluded.pos_delta_price, pos_delta_cost = excluded.pos_delta_cost,
         schema_number = excluded.schema_number, trn_number = excluded.trn_number,
         discount_value = excluded.discount_value, discount_type = excluded.discount_type,
         trn_bonus = excluded.trn_bonus, current_bonus = excluded.current_bonus,
         trn_rbonus = excluded.trn_rbonus, trn_cashpay = excluded.trn_cashpay,
         acc_trn_comment = excluded.acc_trn_comment, odometr = excluded.odometr,
         rfid_num = excluded.rfid_num;
  p_zelk_outres := 0;
  p_error_txt := NULL;
END $$;

CREATE PROCEDURE zelk_exp_utils.set_oil_request_result(
  p_oil_request_id numeric, p_request_state_id numeric, p_cancel_cause_id numeric,
  p_date_begin timestamp, p_date_end timestamp, p_date_of_answer timestamp, p_guid text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.set_oil_request_result',
    jsonb_build_object('p_oil_request_id', p_oil_request_id,
                       'p_request_state_id', p_request_state_id,
                       'p_cancel_cause_id', p_cancel_cause_id, 'p_date_begin', p_date_begin,
                       'p_date_end', p_date_end, 'p_date_of_answer', p_date_of_answer,
                       'p_guid', p_guid));
  IF f.hit THEN RETURN; END IF;
  UPDATE zelk.oil_requests
     SET request_state_id = p_request_state_id, cancel_cause_id = p_cancel_cause_id,
         res_date_begin = p_date_begin, res_date_end = p_date_end,
         date_of_answer = p_date_of_answer, guid = p_guid, answered_at = localtimestamp,
         answer_confirm_sent_at = NULL
   WHERE oil_request_id = zelk.web_key(p_oil_request_id);
END $$;

CREATE PROCEDURE zelk_exp_utils.set_confirm_oil_request(p_oil_request_id numeric)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.set_confirm_oil_request',
    jsonb_build_object('p_oil_request_id', p_oil_request_id));
  IF f.hit THEN RETURN; END IF;
  UPDATE zelk.oil_requests SET state = 2, confirmed_at = localtimestamp
   WHERE oil_request_id = zelk.web_key(p_oil_request_id);
END $$;

CREATE PROCEDURE zelk_exp_utils.set_confirm_change_holder(p_ch_card_holder_req_id numeric)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.set_confirm_change_holder',
    jsonb_build_object('p_ch_card_holder_req_id', p_ch_card_holder_req_id));
  IF f.hit THEN RETURN; END IF;
  UPDATE zelk.change_holder_requests SET state = 2, confirmed_at = localtimestamp
   WHERE request_id = zelk.web_key(p_ch_card_holder_req_id);
END $$;

CREATE PROCEDURE zelk_exp_utils.set_confirm_lost_card(p_lost_card_req_id numeric)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.set_confirm_lost_card',
    jsonb_build_object('p_lost_card_req_id', p_lost_card_req_id));
  IF f.hit THEN RETURN; END IF;
  UPDATE zelk.lost_card_requests SET state = 2, confirmed_at = localtimestamp
   WHERE request_id = zelk.web_key(p_lost_card_req_id);
END $$;

CREATE PROCEDURE zelk_exp_utils.ibs_clear(p_trn_quid text)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.ibs_clear',
    jsonb_build_object('p_trn_quid', p_trn_quid));
  IF f.hit THEN RETURN; END IF;
  DELETE FROM zelk.ibs_lines WHERE guid_139 = p_trn_quid;
END $$;

CREATE PROCEDURE zelk_exp_utils.add_ibs(p_ibs_quid text, p_guid_139 text, p_gdscode text,
                                        p_gdsname text, p_amount numeric, p_price numeric)
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.add_ibs',
    jsonb_build_object('p_ibs_quid', p_ibs_quid, 'p_guid_139', p_guid_139,
                       'p_gdscode', p_gdscode, 'p_gdsname', p_gdsname, 'p_amount', p_amount,
                       'p_price', p_price));
  IF f.hit THEN RETURN; END IF;
  INSERT INTO zelk.ibs_lines (ibs_guid, guid_139, gds_code, gds_name, amount, price)
  VALUES (coalesce(p_ibs_quid, ''), coalesce(p_guid_139, ''), p_gdscode, p_gdsname, p_amount,
          p_price)
  ON CONFLICT (ibs_guid) DO UPDATE
     SET guid_139 = excluded.guid_139, gds_code = excluded.gds_code,
         gds_name = excluded.gds_name, amount = excluded.amount, price = excluded.price,
         received_at = localtimestamp, confirm_sent_at = NULL;
END $$;

CREATE PROCEDURE zelk_exp_utils.set_last_update()
LANGUAGE plpgsql AS $$
DECLARE
  f record;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.set_last_update', '{}'::jsonb);
  IF f.hit THEN RETURN; END IF;
  UPDATE zelk.last_update SET updated_at = localtimestamp WHERE id = 1;
END $$;

-- The rank in which the import service loads the packages of an emitent and filial (lower
-- first): the emitent's download_order, else its web identifier; NULL for an unknown emitent.
CREATE FUNCTION zelk_exp_utils.get_emitent_download_order(p_emitent_num_owner numeric,
                                                          p_filial_num_owner numeric)
RETURNS numeric
LANGUAGE plpgsql AS $$
DECLARE
  f record;
  result numeric;
BEGIN
  SELECT * INTO f FROM zelk_test.enter('zelk_exp_utils.get_emitent_download_order',
    jsonb_build_object('p_emitent_num_owner', p_emitent_num_owner,
                       'p_filial_num_owner', p_filial_num_owner));
  IF f.hit THEN RETURN f.outres; END IF;
  SELECT coalesce(e.download_order, e.emitent_id_web) INTO result FROM zelk.emitents e
   WHERE e.emitent_num_owner = zelk.num_key(p_emitent_num_owner)
     AND e.filial_num_owner = zelk.num_key(p_filial_num_owner);
  RETURN result;
END $$;

----------------------------------------------------------------------------------------------------
-- Rights of the services' account
----------------------------------------------------------------------------------------------------

SELECT format('GRANT USAGE ON SCHEMA zelk, zelk_utils, zelk_exp_utils, zelk_test TO %I',
              :'account') \gexec
SELECT format('GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA zelk, zelk_test TO %I',
              :'account') \gexec
SELECT format('GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA zelk, zelk_test TO %I',
              :'account') \gexec
