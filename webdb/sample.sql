-- Sample data for the reference web database: three emitents (one per way of delivery), their
-- clients, cards and accounts, and pending data of every kind the export service sends.
--
--   psql -v ON_ERROR_STOP=1 -f webdb/sample.sql      (after install.sql)
--
-- The delivery addresses are placeholders; the demo and tests point them at their own servers:
--   UPDATE zelk.emitents SET emit_email = ..., emit_host = ..., http_server = ..., http_port = ...

\set ON_ERROR_STOP 1
SET client_min_messages = warning;

INSERT INTO zelk.emitents (emitent_id_web, emitent_num_owner, filial_num_owner, name,
                           emit_type_change, emit_host, emit_email, use_http, http_server,
                           http_port, download_order)
VALUES (1, 12, 1, 'Petrol Nord', 1, NULL, 'centre12@centre.test', 0, NULL, NULL, 10),
       (2, 15, 2, 'Fuel South', 0, '127.0.0.1', 'centre15@centre.test', 0, NULL, NULL, 20),
       (3, 20, 1, 'Fast Card', 1, NULL, 'centre20@centre.test', 1, '127.0.0.1', 8085, 30);
SELECT setval('zelk.emitents_emitent_id_web_seq', 3);

INSERT INTO zelk.services (emitent_id_web, service_id, name, unit, active, is_currency)
VALUES (1, 1, 'АИ-92', 'л', 1, 0), (1, 2, 'АИ-95', 'л', 1, 0), (1, 3, 'ДТ', 'л', 1, 0),
       (2, 1, 'АИ-95', 'л', 1, 0), (3, 1, 'ДТ', 'л', 1, 0);

INSERT INTO zelk.clients (client_id_web, emitent_id_web, zelk_id, client_type, filial_num, name,
                          email, phone, inbl, name_for_report, export_pending)
VALUES (1, 1, 1001, 2, 1, 'Иванов Иван', 'ivanov@example.test', NULL, 0, 'Иванов И.', 1),
       (2, 1, 1002, 1, 1, 'ООО "Ромашка" & Co', 'office@romashka.test', '+7 495 000-00-01', 0,
        'Ромашка', 1),
       (3, 1, 1003, 3, 1, 'ИП Петров', 'petrov@example.test', '+7 495 000-00-02', 0, 'Петров', 0),
       (4, 2, 2001, 2, 2, 'Сидорова Анна', 'anna@example.test', NULL, 0, 'Сидорова А.', 1),
       (5, 3, 3001, 2, 1, 'Козлов Пётр', 'kozlov@example.test', NULL, 0, 'Козлов П.', 0);
SELECT setval('zelk.clients_client_id_web_seq', 5);

INSERT INTO zelk.cards (client_id_web, card_num, card_state, card_holder, bonus_exists)
VALUES (1, '7800000000010011', 1, 'Иванов Иван', 0),
       (2, '7800000000010029', 1, 'Смирнов Олег', 1),
       (4, '7800000000020018', 1, 'Сидорова Анна', 0),
       (5, '7800000000030015', 1, 'Козлов Пётр', 0);

INSERT INTO zelk.accounts (emitent_id_web, client_id_web, service_id, balance, time_credit)
VALUES (1, 1, 1, 1500.50, 0), (1, 2, 2, 25000, 0), (2, 4, 1, 300, 0), (3, 5, 1, 0, 0);

-- Transactions waiting for the next transaction list.
INSERT INTO zelk.transactions (trn_guid, emitent_id_web, owner_emitent_num, owner_filial_num,
                               client_id_web, emitent_num, pos_id, terminal_id, card_number,
                               date_of, service_id, currency_id, amount, cost_client,
                               export_pending)
VALUES ('9b2f0c1e-0001', 1, 12, 1, 1, 12, 501, 1, '7800000000010011', '2024-01-31 08:15:00', 1,
        643, 40.00, 2080.00, 1),
       ('9b2f0c1e-0002', 1, 12, 1, 2, 12, 502, 2, '7800000000010029', '2024-01-31 09:40:00', 2,
        643, 55.50, 3135.75, 1),
       ('9b2f0c1e-0003', 1, 12, 1, 1, 12, 501, 1, '7800000000010011', '2024-02-01 18:05:00', 1,
        643, 20.00, 1040.00, 1);

INSERT INTO zelk.ibs_lines (ibs_guid, guid_139, gds_code, gds_name, amount, price)
VALUES ('ibs-0001', '9b2f0c1e-0002', '4600001', 'Омывающая жидкость', 1, 350.00);

-- Requests raised on the web.
INSERT INTO zelk.lost_card_requests (emitent_id_web, client_id_web, card_number, lost_comment,
                                     date_create)
VALUES (1, 1, '7800000000010011', 'Утеряна на АЗС', '2024-02-01 10:00:00'),
       (3, 5, '7800000000030015', 'Stolen', '2024-02-01 11:30:00');

INSERT INTO zelk.change_holder_requests (emitent_id_web, client_id_web, card_number, new_name,
                                         date_create)
VALUES (1, 2, '7800000000010029', 'Кузнецов Артём', '2024-02-01 12:00:00'),
       (3, 5, '7800000000030015', 'Козлова Мария', '2024-02-01 12:30:00');

INSERT INTO zelk.dr_requests (emitent_id_web, client_id_web, card_number, service_id, amount,
                              date_of)
VALUES (1, 1, '7800000000010011', 1, 100, '2024-02-02 09:00:00');

INSERT INTO zelk.dd_requests (emitent_id_web, client_id_web, card_number, service_id, amount,
                              date_of)
VALUES (1, 2, '7800000000010029', 2, 250, '2024-02-02 09:30:00');

INSERT INTO zelk.oil_requests (emitent_id_web, client_id_web, card_number, date_begin, date_of)
VALUES (1, 1, '7800000000010011', '2024-02-05 00:00:00', '2024-02-02 10:00:00');

-- Answers received earlier that the web confirms back to the centre.
INSERT INTO zelk.dr_requests (emitent_id_web, client_id_web, card_number, service_id, amount,
                              date_of, state, request_state_id, price, answered_at)
VALUES (1, 1, '7800000000010011', 1, 50, '2024-01-20 09:00:00', 2, 1, 51.20,
        '2024-01-21 09:00:00');

INSERT INTO zelk.pos_prices (emitent_num, filial_num, pos_id, trm_num, service_id, price,
                             price_start_date, status)
VALUES (12, 1, 501, 1, 1, 52.0000, '01-02-2024 00:00:00', 1);
